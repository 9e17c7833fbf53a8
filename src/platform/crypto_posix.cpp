// HMAC-SHA256 through OpenSSL's EVP_MAC, and the random source from OpenSSL's RAND_bytes.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cassert>
#include <climits>

#include "platform/crypto.h"
#include "platform/mutex.h"
#include "platform/pieces.h"

namespace vantor {

namespace {

// The HMAC algorithm is fetched once and kept for the life of the process.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return algorithm;
}

}  // namespace

// One context, keyed once; each MAC re-initialises it with the same key, which costs two small
// allocations inside libcrypto and no keying. OpenSSL overwrites the key-derived state with zeros
// when the context is freed.
struct HmacSha256::Impl {
  Mutex mu;                                   // one MAC at a time: each one changes the context
  EVP_MAC_CTX* ctx GUARDED_BY(mu) = nullptr;  // null without a key

  void wipe() {
    MutexLock lock(mu);
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }
};

HmacSha256::HmacSha256() : impl_(new Impl) {}

void HmacSha256::WipingDelete::operator()(Impl* impl) const {
  impl->wipe();
  delete impl;
}

void HmacSha256::setKey(std::span<const std::uint8_t> key) {
  assert(impl_ && "setKey on a moved-from HmacSha256");
  impl_->wipe();
  // A null key would mean "keep the previous one" to OpenSSL; the empty key needs a pointer.
  static const std::uint8_t kNoByte = 0;
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC_CTX* ctx = hmacAlgorithm() != nullptr ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr;
  const bool keyed = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &kNoByte : key.data(),
                                                    key.size(), params) == 1;
  // Only a libcrypto without its default provider (or out of memory) could refuse; no MAC could
  // be made there at all.
  assert(keyed && "keying the HMAC failed");
  if (!keyed) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  MutexLock lock(impl_->mu);
  impl_->ctx = ctx;
}

HmacSha256Digest HmacSha256::mac(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  assert(impl_ && "mac on a moved-from HmacSha256");
  HmacSha256Digest out{};
  MutexLock lock(impl_->mu);
  EVP_MAC_CTX* ctx = impl_->ctx;
  assert(ctx != nullptr && "mac on an HmacSha256 without a key");
  if (ctx == nullptr) return out;
  // Without a key, init starts a new message under the key already set.
  bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
  for (const auto& part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t length = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
  assert(ok && "computing the HMAC failed");
  if (!ok) out.fill(0);
  return out;
}

void HmacSha256::wipe() {
  if (impl_) impl_->wipe();
}

Status randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; larger requests are filled piecewise.
  const bool filled = forEachPiece(
      out.size(), static_cast<std::size_t>(INT_MAX), [&](std::size_t at, std::size_t count) {
        return RAND_bytes(out.data() + at, static_cast<int>(count)) == 1;
      });
  if (!filled) return Error("the random source failed");
  return Status();
}

}  // namespace vantor
