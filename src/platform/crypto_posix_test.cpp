// OpenSSL-specific checks of the HMAC: computing a MAC allocates nothing inside libcrypto.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/crypto.h"

namespace vantor {
namespace {

std::atomic<long> gCryptoAllocations{0};

void* countedMalloc(std::size_t n, const char*, int) {
  gCryptoAllocations.fetch_add(1);
  return std::malloc(n);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
  gCryptoAllocations.fetch_add(1);
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) { std::free(p); }

// libcrypto takes replacement allocators only before its first allocation, so they are set
// while this binary starts.
const bool gHooked = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

TEST(HmacSha256Posix, KeyingAndMacAllocateNothingInLibcrypto) {
  ASSERT_TRUE(gHooked);
  std::vector<std::uint8_t> longKey(131, 0xaa), key(32, 7), message(1200, 1);
  HmacSha256 hmac;
  const long before = gCryptoAllocations.load();
  for (int i = 0; i < 50; ++i) {
    hmac.setKey(i % 2 ? longKey : key);
    hmac.mac({message});
    hmac.wipe();
  }
  EXPECT_EQ(gCryptoAllocations.load() - before, 0);
}

}  // namespace
}  // namespace vantor
