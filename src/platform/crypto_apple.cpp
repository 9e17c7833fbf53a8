// HMAC-SHA256 and the random source through the system's CommonCrypto (macOS, iOS).
//
// setKey runs CCHmacInit once; every MAC copies that keyed context onto the stack and finishes
// the copy. A CCHmacContext is a fixed-size value that owns nothing (the API has no call that
// releases one), so a byte copy is a whole, independent computation: several threads compute at
// once with no lock, and each MAC skips the two SHA-256 blocks that keying costs (the key padded
// with ipad and with opad), about two fifths of the work for an 80-byte hello. Re-keying for each
// MAC would keep the key itself around instead and pay those blocks every time.
#include <cassert>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/wipe.h"

// The SDK has the headers; a cross toolchain may carry only libSystem's symbols. The few
// declarations used here are then given as the SDK states them (their layout is Apple's ABI).
#if __has_include(<CommonCrypto/CommonHMAC.h>) && __has_include(<CommonCrypto/CommonRandom.h>)
#include <CommonCrypto/CommonHMAC.h>
#include <CommonCrypto/CommonRandom.h>
#else
extern "C" {
typedef std::uint32_t CCHmacAlgorithm;
enum { kCCHmacAlgSHA256 = 2 };
typedef struct {
  std::uint32_t ctx[96];
} CCHmacContext;
void CCHmacInit(CCHmacContext* ctx, CCHmacAlgorithm algorithm, const void* key,
                std::size_t keyLength);
void CCHmacUpdate(CCHmacContext* ctx, const void* data, std::size_t dataLength);
void CCHmacFinal(CCHmacContext* ctx, void* macOut);

typedef std::int32_t CCRNGStatus;
enum { kCCSuccess = 0 };
CCRNGStatus CCRandomGenerateBytes(void* bytes, std::size_t count);
}
#endif

namespace vantor {

struct HmacSha256::Impl {
  CCHmacContext keyed{};  // after CCHmacInit with the key; only ever copied from
  bool hasKey = false;

  void wipe() {
    secureWipe(&keyed, sizeof keyed);
    hasKey = false;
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
  CCHmacInit(&impl_->keyed, kCCHmacAlgSHA256, key.data(), key.size());
  impl_->hasKey = true;
}

HmacSha256Digest HmacSha256::mac(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  assert(impl_ && impl_->hasKey && "mac on an HmacSha256 without a key");
  HmacSha256Digest out{};
  if (!impl_ || !impl_->hasKey) return out;
  CCHmacContext running = impl_->keyed;
  for (const auto& part : parts) CCHmacUpdate(&running, part.data(), part.size());
  CCHmacFinal(&running, out.data());
  secureWipe(&running, sizeof running);
  return out;
}

void HmacSha256::wipe() {
  if (impl_) impl_->wipe();
}

Status randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return Status();
  if (CCRandomGenerateBytes(out.data(), out.size()) != kCCSuccess) {
    return Error("the random source failed");
  }
  return Status();
}

}  // namespace vantor
