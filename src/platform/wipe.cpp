// Secure zeroing through a volatile function pointer, which no compiler may elide.
#include "platform/wipe.h"

#include <cstring>
#include <utility>

namespace vantor {
namespace {
void* (*volatile gMemset)(void*, int, std::size_t) = std::memset;
}  // namespace

void secureWipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  gMemset(data, 0, size);
}

SecretBytes::SecretBytes(const void* data, std::size_t size)
    : bytes_(static_cast<const unsigned char*>(data),
             static_cast<const unsigned char*>(data) + size) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

}  // namespace vantor
