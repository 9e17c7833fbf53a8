// The line being typed at a hidden prompt, key by key, as every system's console reader
// collects it. Internal to platform; included only by console_*.cpp.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/result.h"
#include "platform/wipe.h"

namespace vantor {

// The bytes of a hidden line as they are typed. Growing and erasing never leave a copy of a
// typed byte behind in memory that is no longer watched; the destructor overwrites the rest.
class HiddenLine {
 public:
  HiddenLine() : bytes_(64) {}
  ~HiddenLine() { secureWipe(bytes_); }
  HiddenLine(const HiddenLine&) = delete;
  HiddenLine& operator=(const HiddenLine&) = delete;

  // Takes one typed byte: carriage return ends the line (the only case that returns true), line
  // feed is ignored, backspace (0x08) and delete (0x7F) remove the last byte collected, and
  // every other byte is kept.
  bool type(unsigned char b);

  // The line when the input ends: the bytes collected, or an error when there are none.
  Result<SecretBytes> atEndOfInput() const;

  // The bytes collected.
  SecretBytes take() const { return SecretBytes(bytes_.data(), length_); }

 private:
  void push(unsigned char b);

  std::vector<unsigned char> bytes_;
  std::size_t length_ = 0;
};

}  // namespace vantor
