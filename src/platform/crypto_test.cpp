// HMAC-SHA256 against the RFC 4231 vectors, and the random source.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.h"

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Vector {
  const char* name;
  Bytes key;
  Bytes data;
  Bytes mac;  // the whole digest, or its first 16 bytes where the RFC truncates
};

const std::vector<Vector>& rfc4231() {
  static const std::vector<Vector> kVectors = {
      {"case 1", Bytes(20, 0x0b), text("Hi There"),
       hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
      {"case 2", text("Jefe"), text("what do ya want for nothing?"),
       hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe")},
      {"case 4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b")},
      {"case 5", Bytes(20, 0x0c), text("Test With Truncation"),
       hex("a3b6167473100ee06e0c796c2955552b")},
      {"case 6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
      {"case 7", Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       hex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2")},
  };
  return kVectors;
}

Bytes prefix(const HmacSha256Digest& d, std::size_t n) { return Bytes(d.begin(), d.begin() + n); }

// One object serves every vector in turn, so a key change leaves nothing of the previous key.
TEST(HmacSha256, MatchesRfc4231) {
  HmacSha256 hmac;
  for (const Vector& v : rfc4231()) {
    hmac.setKey(v.key);
    EXPECT_EQ(prefix(hmac.mac({v.data}), v.mac.size()), v.mac) << v.name;
    EXPECT_EQ(prefix(hmac.mac({v.data}), v.mac.size()), v.mac) << v.name << ", computed again";
  }
}

// The message may come in any number of parts; only their concatenation counts.
TEST(HmacSha256, PartsConcatenate) {
  const Vector& v = rfc4231()[6];
  HmacSha256 hmac;
  hmac.setKey(v.key);
  const std::span<const std::uint8_t> data(v.data);
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    EXPECT_EQ(hmac.mac({data.first(cut), data.subspan(cut)}), hmac.mac({data})) << cut;
  }
  EXPECT_EQ(hmac.mac({data.first(3), {}, data.subspan(3, 70), data.subspan(73)}), hmac.mac({data}));
}

TEST(HmacSha256, MovedObjectKeepsItsKey) {
  const Vector& v = rfc4231()[1];
  HmacSha256 first;
  first.setKey(v.key);
  HmacSha256 second(std::move(first));
  EXPECT_EQ(prefix(second.mac({v.data}), 32), v.mac);
  HmacSha256 third;
  third = std::move(second);
  EXPECT_EQ(prefix(third.mac({v.data}), 32), v.mac);
}

// A keyed object is only read while computing, so threads may share it.
TEST(HmacSha256, ThreadsShareOneKeyedObject) {
  const Vector& v = rfc4231()[6];
  HmacSha256 hmac;
  hmac.setKey(v.key);
  std::atomic<int> wrong{0};
  {
    std::vector<JoiningThread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (prefix(hmac.mac({v.data}), 32) != v.mac) wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Many threads at once, more than an implementation may keep ready copies for, then a new key:
// no MAC may come from a copy made under the previous key.
TEST(HmacSha256, ManyThreadsThenNewKey) {
  HmacSha256 hmac;
  for (const Vector* v : {&rfc4231()[6], &rfc4231()[0], &rfc4231()[6]}) {
    hmac.setKey(v->key);
    std::atomic<int> wrong{0};
    {
      std::vector<JoiningThread> threads;
      for (int t = 0; t < 24; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < 50; ++i) {
            if (prefix(hmac.mac({v->data}), v->mac.size()) != v->mac) wrong.fetch_add(1);
          }
        });
      }
    }
    EXPECT_EQ(wrong.load(), 0) << v->name;
    EXPECT_EQ(prefix(hmac.mac({v->data}), v->mac.size()), v->mac) << v->name;
  }
}

TEST(RandomBytes, FillsWithFreshBytes) {
  std::vector<std::uint8_t> a(16), b(16);
  ASSERT_TRUE(randomBytes(a).ok());
  ASSERT_TRUE(randomBytes(b).ok());
  EXPECT_NE(a, b);  // equal only with probability 2^-128
  std::vector<std::uint8_t> big(4096, 0);
  ASSERT_TRUE(randomBytes(big).ok());
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 100);  // about 16 expected
  EXPECT_TRUE(randomBytes({}).ok());
}

}  // namespace
}  // namespace vantor
