// Overwriting secrets with zeros in a way the compiler cannot remove.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantor {

// Sets `size` bytes at `data` to zero; the stores are never optimised away.
void secureWipe(void* data, std::size_t size);

inline void secureWipe(std::string& s) { secureWipe(s.data(), s.size()); }
inline void secureWipe(std::vector<unsigned char>& v) { secureWipe(v.data(), v.size()); }

// A byte buffer for a secret: fixed size once made, wiped when wiped explicitly or destroyed.
// Moving transfers the bytes without leaving a copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const void* data, std::size_t size);
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Overwrites every byte with zero; the size stays, so a test can check the zeros.
  void wipe() { secureWipe(bytes_); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace vantor
