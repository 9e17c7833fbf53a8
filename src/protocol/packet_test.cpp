// The PRT1 layout in golden bytes, and every way a datagram can fail verification.
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const auto kKeyBytes = bytesOf("0123456789abcdef-golden-key");
const PacketKey kKey(kKeyBytes);
const PacketKey kOtherKey(bytesOf("0123456789abcdef-golden-kez"));

probeHeader goldenHeader() {
  probeHeader h;
  h.type = packetProbe;
  for (int i = 0; i < 16; ++i) h.session[i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 16; ++i) h.nonce[i] = static_cast<std::uint8_t>(0x20 + i);
  h.sequence = 0x01020304;
  h.mono = 1.5;
  h.epoch = 1700000000123.0;
  return h;
}

// Replaces the MAC of `packet` with the right one for its current bytes, so that a test can
// change a checked field without the MAC check catching it first.
void reseal(Bytes& packet, std::span<const std::uint8_t> key) {
  HmacSha256 hmac;
  hmac.setKey(key);
  const auto digest = hmac.mac({std::span(packet).first(64), std::span(packet).subspan(80)});
  std::copy_n(digest.begin(), 16, packet.begin() + 64);
}

void expectRejected(const Bytes& data, const PacketKey& key, const std::string& why) {
  const ParsedPacket parsed = readProbePacket(data, key);
  EXPECT_FALSE(parsed.ok) << why;
  EXPECT_EQ(parsed.header, probeHeader{}) << why;
}

// The probe layout byte for byte: fixed fields, truncated MAC, zero payload.
TEST(Packet, BuildsGoldenProbe) {
  const Bytes packet = makeProbePacket(kProbeSize, kKey, goldenHeader());
  ASSERT_EQ(packet.size(), 1200u);
  const Bytes head = fromHex(
      "50525431"                            // PRT1
      "0301"                                // type 3, version 1
      "0000"                                // reserved
      "101112131415161718191a1b1c1d1e1f"    // session
      "202122232425262728292a2b2c2d2e2f"    // nonce
      "01020304"                            // sequence
      "00000000"                            // reserved
      "3ff8000000000000"                    // mono 1.5
      "4278bcfe5687b000"                    // epoch 1700000000123
      "22fca9ad0eeac9824874ecbedec303de");  // MAC
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 80), head);
  EXPECT_EQ(Bytes(packet.begin() + 80, packet.end()), Bytes(1120, 0));
}

// An 80-byte packet has no payload: its MAC covers bytes 0-63 alone.
TEST(Packet, BuildsGoldenHello) {
  probeHeader h;
  h.type = packetHello;
  for (int i = 0; i < 16; ++i) h.nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  h.epoch = 1700000000123.0;
  const Bytes want = fromHex(
      "50525431"
      "0101"
      "0000"
      "00000000000000000000000000000000"
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
      "0000000000000000"
      "0000000000000000"
      "4278bcfe5687b000"
      "c5c5b916e0b791ca2c01cb4a2a00d432");
  EXPECT_EQ(makeProbePacket(kHelloSize, kKey, h), want);
}

// Any well-formed header survives a round trip at both sizes and under any key length.
TEST(Packet, RoundTripsEveryTypeSizeAndKey) {
  const Bytes block(64, 'x'), overBlock(65, 'x'), longKey(200, 0x5a);
  const std::span<const std::uint8_t> keys[] = {bytesOf("k"), kKeyBytes, block, overBlock, longKey};
  const double times[] = {0.0,
                          -0.0,
                          3.25,
                          1e300,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::denorm_min()};
  for (const auto keyBytes : keys) {
    const PacketKey key(keyBytes);
    for (std::uint8_t type = 1; type <= 4; ++type) {
      for (const std::size_t size : {kHelloSize, kProbeSize}) {
        for (const double t : times) {
          probeHeader h = goldenHeader();
          h.type = type;
          h.sequence = 0xfffffffe;
          h.mono = t;
          h.epoch = t;
          const auto parsed = readProbePacket(makeProbePacket(size, key, h), key);
          EXPECT_TRUE(parsed.ok) << "type " << int(type) << " size " << size << " time " << t;
          EXPECT_EQ(parsed.header, h);
          EXPECT_EQ(std::signbit(parsed.header.mono), std::signbit(t));
        }
      }
    }
  }
}

// The MAC is HMAC-SHA256 under the key's bytes as they are, a key longer than the block
// included, and writing a packet leaves nothing of what its buffer held.
TEST(Packet, MacUsesTheKeyBytesAndWritingOverwritesTheBuffer) {
  const Bytes overBlock(65, 'x'), longKey(200, 0x5a);
  const std::span<const std::uint8_t> keys[] = {bytesOf("k"), kKeyBytes, overBlock, longKey};
  for (const auto keyBytes : keys) {
    const PacketKey key(keyBytes);
    for (const std::size_t size : {kHelloSize, kProbeSize}) {
      const Bytes built = makeProbePacket(size, key, goldenHeader());
      Bytes resealed = built;
      reseal(resealed, keyBytes);
      EXPECT_EQ(resealed, built) << "key of " << keyBytes.size() << " bytes, size " << size;
      Bytes written(size, 0xff);
      writeProbePacket(written, key, goldenHeader());
      EXPECT_EQ(written, built) << size;
    }
  }
}

// A buffer too short for a packet is refused in every build: zeroed, nothing written past it.
TEST(Packet, ShortBufferIsOnlyZeroed) {
  const PacketKey& key = kKey;
  for (const std::size_t size : {std::size_t{0}, std::size_t{40}, std::size_t{79}}) {
    Bytes buffer(kProbeSize, 0xee);
    writeProbePacket(std::span(buffer).first(size), key, goldenHeader());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + static_cast<long>(size),
                            [](std::uint8_t b) { return b == 0; }))
        << size;
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(size), buffer.end(),
                            [](std::uint8_t b) { return b == 0xee; }))
        << size;
    EXPECT_EQ(makeProbePacket(size, kKey, goldenHeader()), Bytes(size, 0)) << size;
  }
}

TEST(Packet, RejectsAnotherKey) {
  for (const std::size_t size : {kHelloSize, kProbeSize}) {
    expectRejected(makeProbePacket(size, kKey, goldenHeader()), kOtherKey, "other key");
  }
  // A key is not its own prefix.
  expectRejected(
      makeProbePacket(kProbeSize, PacketKey(bytesOf("0123456789abcdef")), goldenHeader()),
      PacketKey(bytesOf("0123456789abcdef0")), "prefix key");
}

// Every single-byte change breaks the packet: header, MAC and payload alike.
TEST(Packet, RejectsEveryAlteredByte) {
  for (const std::size_t size : {kHelloSize, kProbeSize}) {
    const Bytes good = makeProbePacket(size, kKey, goldenHeader());
    ASSERT_TRUE(readProbePacket(good, kKey).ok);
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (const std::uint8_t flip : {0x01, 0x80, 0xff}) {
        Bytes bad = good;
        bad[i] ^= flip;
        expectRejected(bad, kKey, "size " + std::to_string(size) + " byte " + std::to_string(i));
      }
    }
  }
}

// Only 80 and 1200 bytes exist, whatever the content; the prefixes and extensions of a valid
// packet, correctly sealed for their own length, are refused too.
TEST(Packet, RejectsEveryOtherLength) {
  const Bytes probe = makeProbePacket(kProbeSize, kKey, goldenHeader());
  for (std::size_t len = 0; len <= 1300; ++len) {
    if (len == kHelloSize || len == kProbeSize) continue;
    Bytes data(probe.begin(), probe.begin() + std::min(len, probe.size()));
    data.resize(len, 0);
    if (len >= 80) reseal(data, kKeyBytes);
    expectRejected(data, kKey, "length " + std::to_string(len));
  }
}

// Each fixed field is checked even when the MAC over the changed bytes is right.
TEST(Packet, RejectsBadFixedFieldsUnderAValidMac) {
  static const struct {
    std::size_t offset;
    std::uint8_t value;
    const char* what;
  } kCases[] = {
      {0, 'p', "magic 0"},       {3, '2', "magic 3"},    {4, 0, "type 0"},
      {4, 5, "type 5"},          {4, 0xff, "type 255"},  {5, 0, "version 0"},
      {5, 2, "version 2"},       {6, 1, "reserved 6"},   {7, 1, "reserved 7"},
      {44, 1, "reserved 44"},    {45, 1, "reserved 45"}, {46, 1, "reserved 46"},
      {47, 0x80, "reserved 47"},
  };
  for (const std::size_t size : {kHelloSize, kProbeSize}) {
    Bytes control = makeProbePacket(size, kKey, goldenHeader());
    reseal(control, kKeyBytes);
    ASSERT_TRUE(readProbePacket(control, kKey).ok) << "resealing alone must keep it valid";
    for (const auto& c : kCases) {
      Bytes bad = control;
      bad[c.offset] = c.value;
      reseal(bad, kKeyBytes);
      expectRejected(bad, kKey, std::string(c.what) + " size " + std::to_string(size));
    }
  }
}

// Times must be numbers, finite and not below zero; negative zero is not below zero.
TEST(Packet, ChecksTimeValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static const struct {
    double value;
    bool ok;
  } kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), false},
      {-std::numeric_limits<double>::quiet_NaN(), false},
      {kInf, false},
      {-kInf, false},
      {-1.0, false},
      {-std::numeric_limits<double>::denorm_min(), false},
      {-std::numeric_limits<double>::max(), false},
      {0.0, true},
      {-0.0, true},
      {std::numeric_limits<double>::denorm_min(), true},
      {std::numeric_limits<double>::max(), true},
  };
  for (const auto& c : kCases) {
    for (const bool inMono : {true, false}) {
      probeHeader h = goldenHeader();
      (inMono ? h.mono : h.epoch) = c.value;
      const auto parsed = readProbePacket(makeProbePacket(kProbeSize, kKey, h), kKey);
      EXPECT_EQ(parsed.ok, c.ok) << (inMono ? "mono " : "epoch ") << c.value;
      if (!parsed.ok) {
        EXPECT_EQ(parsed.header, probeHeader{});
      }
    }
  }
}

// The format does not tie a type to a size; the receivers check the pairing.
TEST(Packet, AcceptsEitherSizeForAnyType) {
  probeHeader hello = goldenHeader();
  hello.type = packetHello;
  EXPECT_TRUE(readProbePacket(makeProbePacket(kProbeSize, kKey, hello), kKey).ok);
  probeHeader echo = goldenHeader();
  echo.type = packetEcho;
  EXPECT_TRUE(readProbePacket(makeProbePacket(kHelloSize, kKey, echo), kKey).ok);
}

}  // namespace
}  // namespace vantor
