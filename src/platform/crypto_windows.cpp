// HMAC-SHA256 and the random source through Windows CNG (bcrypt).
//
// setKey creates one keyed hash object, in a buffer this class allocates once; every MAC is
// computed in a duplicate of it on the stack, so the keyed object itself is never changed.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "platform/crypto.h"
#include "platform/pieces.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

// The largest count handed to CNG at once; its counts are ULONGs.
constexpr std::size_t kMaxPiece = 0x40000000;
// Room on the stack for the copy of a keyed hash object that each MAC works in; CNG's
// HMAC-SHA256 object takes well under this.
constexpr std::size_t kLocalObjectSize = 2048;

// The algorithm provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE hmacProvider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      h = nullptr;
    }
    return h;
  }();
  return provider;
}

ULONG hashObjectSize(BCRYPT_ALG_HANDLE provider) {
  DWORD size = 0;
  ULONG got = 0;
  if (provider == nullptr ||
      !BCRYPT_SUCCESS(::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0))) {
    return 0;
  }
  return size;
}

}  // namespace

struct HmacSha256::Impl {
  std::vector<UCHAR> object;  // the keyed hash object's memory, owned here
  BCRYPT_HASH_HANDLE hash = nullptr;

  void wipe() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    hash = nullptr;
    secureWipe(object.data(), object.size());
  }
};

HmacSha256::HmacSha256() : impl_(new Impl) { impl_->object.resize(hashObjectSize(hmacProvider())); }

void HmacSha256::WipingDelete::operator()(Impl* impl) const {
  impl->wipe();
  delete impl;
}

void HmacSha256::setKey(std::span<const std::uint8_t> key) {
  assert(impl_ && "setKey on a moved-from HmacSha256");
  impl_->wipe();
  // HMAC pads its key with zeros to the block size, so the empty key and the single zero byte
  // are the same key; CNG wants at least one byte.
  static const UCHAR kZero = 0;
  const UCHAR* secret = key.empty() ? &kZero : key.data();
  const ULONG secretSize = key.empty() ? 1 : static_cast<ULONG>(key.size());
  const NTSTATUS status = ::BCryptCreateHash(
      hmacProvider(), &impl_->hash, impl_->object.data(), static_cast<ULONG>(impl_->object.size()),
      const_cast<UCHAR*>(secret), secretSize, BCRYPT_HASH_REUSABLE_FLAG);
  // Only a system without CNG's SHA-256 could refuse; no MAC could be made there at all.
  assert(BCRYPT_SUCCESS(status) && "BCryptCreateHash failed");
  if (!BCRYPT_SUCCESS(status)) impl_->hash = nullptr;
}

HmacSha256Digest HmacSha256::mac(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  assert(impl_ && impl_->hash != nullptr && "mac on an HmacSha256 without a key");
  // The keyed object is only read: each call hashes in a copy of it, so that several threads
  // can compute at once. The copy lives on the stack unless CNG's object is unusually large.
  alignas(16) UCHAR local[kLocalObjectSize];
  std::vector<UCHAR> large;
  UCHAR* object = local;
  if (impl_->object.size() > sizeof local) {
    large.resize(impl_->object.size());
    object = large.data();
  }
  const ULONG objectSize = static_cast<ULONG>(impl_->object.size());
  BCRYPT_HASH_HANDLE hash = nullptr;
  HmacSha256Digest out{};
  const NTSTATUS status = ::BCryptDuplicateHash(impl_->hash, &hash, object, objectSize, 0);
  assert(BCRYPT_SUCCESS(status) && "BCryptDuplicateHash failed");
  if (!BCRYPT_SUCCESS(status)) return out;
  for (const auto& part : parts) {
    // CNG takes a ULONG count; larger parts are fed piecewise.
    forEachPiece(part.size(), kMaxPiece, [&](std::size_t at, std::size_t count) {
      ::BCryptHashData(hash, const_cast<UCHAR*>(part.data() + at), static_cast<ULONG>(count), 0);
      return true;
    });
  }
  ::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  ::BCryptDestroyHash(hash);
  secureWipe(object, objectSize);
  return out;
}

void HmacSha256::wipe() {
  if (impl_) impl_->wipe();
}

Status randomBytes(std::span<std::uint8_t> out) {
  const bool filled = forEachPiece(out.size(), kMaxPiece, [&](std::size_t at, std::size_t count) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + at, static_cast<ULONG>(count),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  });
  if (!filled) return Error("the random source failed");
  return Status();
}

}  // namespace vantor
