// HMAC-SHA256 and the cryptographically secure random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "platform/result.h"

namespace vantor {

inline constexpr std::size_t kHmacSha256Size = 32;
using HmacSha256Digest = std::array<std::uint8_t, kHmacSha256Size>;

// A reusable HMAC-SHA256 computation (RFC 2104 with SHA-256: a key longer than the 64-byte
// block is hashed first), keyed once by setKey and used for any number of MACs. The key-derived
// state is overwritten with zeros by wipe, by the next setKey and on destruction. A keyed object
// may compute MACs in several threads at once; setKey and wipe need it to themselves.
class HmacSha256 {
 public:
  HmacSha256();
  ~HmacSha256() = default;
  HmacSha256(HmacSha256&& other) noexcept = default;
  HmacSha256& operator=(HmacSha256&& other) noexcept = default;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Keys the computation with `key`, which may have any length, the empty key included.
  void setKey(std::span<const std::uint8_t> key);

  // The HMAC under the current key of the concatenation of `parts`, in order. Calling it on an
  // object that has no key (new, wiped or moved from) is a bug of the caller.
  HmacSha256Digest mac(std::initializer_list<std::span<const std::uint8_t>> parts) const;

  // Overwrites the key-derived state with zeros; the object has no key afterwards.
  void wipe();

 private:
  struct Impl;
  // Overwrites the key-derived state with zeros before freeing it, so that destruction and
  // move assignment leave no key behind.
  struct WipingDelete {
    void operator()(Impl* impl) const;
  };
  std::unique_ptr<Impl, WipingDelete> impl_;
};

// Fills `out` with bytes from the operating system's cryptographically secure random source.
// On failure returns an error (platform text) and the content of `out` is unspecified.
Status randomBytes(std::span<std::uint8_t> out);

}  // namespace vantor
