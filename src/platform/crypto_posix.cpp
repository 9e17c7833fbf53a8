// HMAC-SHA256 over OpenSSL's SHA-256, and the random source from OpenSSL's RAND_bytes.
//
// The HMAC is composed from the plain SHA-256 context rather than EVP_MAC: OpenSSL 3 allocates
// a fresh digest context on every EVP initialisation, while a SHA256_CTX is a plain value that
// can be copied from the precomputed inner and outer key states with no allocation at all.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cassert>
#include <climits>

#include "platform/crypto.h"
#include "platform/pieces.h"
#include "platform/wipe.h"

namespace vantor {

namespace {
constexpr std::size_t kBlockSize = 64;
}  // namespace

struct HmacSha256::Impl {
  SHA256_CTX inner;  // state after the key XOR ipad block
  SHA256_CTX outer;  // state after the key XOR opad block
  bool keyed = false;

  void wipe() {
    secureWipe(&inner, sizeof inner);
    secureWipe(&outer, sizeof outer);
    keyed = false;
  }
};

HmacSha256::HmacSha256() : impl_(new Impl) { impl_->wipe(); }

void HmacSha256::WipingDelete::operator()(Impl* impl) const {
  impl->wipe();
  delete impl;
}

void HmacSha256::setKey(std::span<const std::uint8_t> key) {
  assert(impl_ && "setKey on a moved-from HmacSha256");
  std::uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    SHA256_CTX keyHash;
    SHA256_Init(&keyHash);
    SHA256_Update(&keyHash, key.data(), key.size());
    SHA256_Final(block, &keyHash);
    secureWipe(&keyHash, sizeof keyHash);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), block);
  }
  std::uint8_t pad[kBlockSize];
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&impl_->inner);
  SHA256_Update(&impl_->inner, pad, kBlockSize);
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&impl_->outer);
  SHA256_Update(&impl_->outer, pad, kBlockSize);
  secureWipe(block, sizeof block);
  secureWipe(pad, sizeof pad);
  impl_->keyed = true;
}

HmacSha256Digest HmacSha256::mac(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  assert(impl_ && impl_->keyed && "mac on an HmacSha256 without a key");
  HmacSha256Digest out;
  SHA256_CTX ctx = impl_->inner;
  for (const auto& part : parts) SHA256_Update(&ctx, part.data(), part.size());
  std::uint8_t innerDigest[SHA256_DIGEST_LENGTH];
  SHA256_Final(innerDigest, &ctx);
  ctx = impl_->outer;
  SHA256_Update(&ctx, innerDigest, sizeof innerDigest);
  SHA256_Final(out.data(), &ctx);
  secureWipe(&ctx, sizeof ctx);
  return out;
}

void HmacSha256::wipe() {
  if (impl_) impl_->wipe();
}

MaybeError randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; larger requests are filled piecewise.
  const bool filled = forEachPiece(
      out.size(), static_cast<std::size_t>(INT_MAX), [&](std::size_t at, std::size_t count) {
        return RAND_bytes(out.data() + at, static_cast<int>(count)) == 1;
      });
  if (!filled) return Error("the random source failed");
  return std::nullopt;
}

}  // namespace vantor
