// Collecting a hidden line key by key.
#include "platform/hidden_line.h"

#include <algorithm>

namespace vantor {

bool HiddenLine::type(unsigned char b) {
  if (b == '\r') return true;
  if (b == '\n') return false;
  if (b == 0x08 || b == 0x7F) {
    // The decrement comes first, so the index is that of the last byte collected; erasing on an
    // empty line does nothing.
    if (length_ > 0) bytes_[--length_] = 0;
  } else {
    push(b);
  }
  return false;
}

Result<SecretBytes> HiddenLine::atEndOfInput() const {
  if (length_ == 0) return Error("end of input before anything was typed");
  return take();
}

void HiddenLine::push(unsigned char b) {
  if (length_ == bytes_.size()) {
    std::vector<unsigned char> larger(bytes_.size() * 2);
    std::copy(bytes_.begin(), bytes_.end(), larger.begin());
    // Wiped before the swap, because `larger` then holds the old block and frees it on return.
    secureWipe(bytes_);
    bytes_.swap(larger);
  }
  bytes_[length_++] = b;
}

}  // namespace vantor
