// HMAC-SHA256 through OpenSSL's EVP_MAC, and the random source from OpenSSL's RAND_bytes.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cassert>
#include <climits>

#include "platform/crypto.h"
#include "platform/pieces.h"

namespace vantor {

namespace {

// The HMAC algorithm is fetched once and kept for the life of the process.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return algorithm;
}

}  // namespace

// One context, keyed once and never changed afterwards, and a few ready copies of it. A MAC takes
// a copy from a slot (an atomic exchange, no lock), starts a new message in it under the key it
// holds and puts it back; a thread that finds every slot taken works in a fresh duplicate
// (EVP_MAC_CTX_dup only reads its source). So threads sharing a key never wait for one another,
// and in the common case a MAC costs no allocation and no keying. OpenSSL overwrites the
// key-derived state with zeros when a context is freed.
struct HmacSha256::Impl {
  // More than the threads that compute at once with one key in this system (the probe server's
  // serving threads); beyond it each MAC pays for a duplicate.
  static constexpr std::size_t kSlots = 16;

  EVP_MAC_CTX* keyed = nullptr;  // null without a key; only ever duplicated
  std::array<std::atomic<EVP_MAC_CTX*>, kSlots> ready{};  // copies of `keyed` not in use, or null

  EVP_MAC_CTX* take() {
    for (auto& slot : ready) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (EVP_MAC_CTX* ctx = slot.exchange(nullptr, std::memory_order_acquire)) return ctx;
    }
    return EVP_MAC_CTX_dup(keyed);
  }

  void giveBack(EVP_MAC_CTX* ctx) {
    for (auto& slot : ready) {
      EVP_MAC_CTX* empty = nullptr;
      if (slot.compare_exchange_strong(empty, ctx, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    EVP_MAC_CTX_free(ctx);
  }

  // Needs the object to itself, as setKey and wipe do: no MAC holds a copy meanwhile.
  void wipe() {
    for (auto& slot : ready) EVP_MAC_CTX_free(slot.exchange(nullptr));
    EVP_MAC_CTX_free(keyed);
    keyed = nullptr;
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
  impl_->keyed = ctx;
}

HmacSha256Digest HmacSha256::mac(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  assert(impl_ && impl_->keyed != nullptr && "mac on an HmacSha256 without a key");
  HmacSha256Digest out{};
  if (!impl_ || impl_->keyed == nullptr) return out;
  EVP_MAC_CTX* ctx = impl_->take();
  // Without a key, init starts a new message under the key the context already holds.
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
  for (const auto& part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t length = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
  if (ok) {
    impl_->giveBack(ctx);
  } else {
    EVP_MAC_CTX_free(ctx);
  }
  // Only running out of memory could fail here.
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
