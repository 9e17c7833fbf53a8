// Building and verifying PRT1 datagrams.
#include "protocol/packet.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/crypto.h"

namespace vantor {

namespace {

constexpr std::uint8_t kMagic[4] = {'P', 'R', 'T', '1'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kMacSize = 16;
constexpr std::size_t kPayloadOffset = kMacOffset + kMacSize;

void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

void putF64(std::uint8_t* p, double value) {
  std::uint64_t v = std::bit_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

double getF64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return std::bit_cast<double>(v);
}

// A number, finite and not below zero; negative zero passes since it is not below zero.
bool validTime(double v) {
  return !std::isnan(v) && std::fabs(v) <= std::numeric_limits<double>::max() && !(v < 0);
}

}  // namespace

PacketKey::PacketKey(std::span<const std::uint8_t> key) { hmac_.setKey(key); }

HmacSha256Digest PacketKey::macOf(std::span<const std::uint8_t> packet) const {
  return hmac_.mac({packet.first(kMacOffset), packet.subspan(kPayloadOffset)});
}

void writeProbePacket(std::span<std::uint8_t> packet, const PacketKey& key,
                      const probeHeader& header) {
  std::fill(packet.begin(), packet.end(), std::uint8_t{0});
  // Too short for the fixed fields and the MAC: refused in every build, the buffer left zero,
  // which no peer takes for a packet.
  if (packet.size() < kPayloadOffset) return;
  std::copy(std::begin(kMagic), std::end(kMagic), packet.begin());
  packet[4] = header.type;
  packet[5] = kVersion;
  std::copy(header.session.begin(), header.session.end(), packet.begin() + 8);
  std::copy(header.nonce.begin(), header.nonce.end(), packet.begin() + 24);
  putU32(&packet[40], header.sequence);
  putF64(&packet[48], header.mono);
  putF64(&packet[56], header.epoch);
  const HmacSha256Digest digest = key.macOf(packet);
  std::copy_n(digest.begin(), kMacSize, packet.begin() + kMacOffset);
}

std::vector<std::uint8_t> makeProbePacket(std::size_t size, const PacketKey& key,
                                          const probeHeader& header) {
  std::vector<std::uint8_t> packet(size);
  writeProbePacket(packet, key, header);
  return packet;
}

ParsedPacket readProbePacket(std::span<const std::uint8_t> data, const PacketKey& key) {
  if (data.size() != kHelloSize && data.size() != kProbeSize) return {};
  if (!std::equal(std::begin(kMagic), std::end(kMagic), data.begin())) return {};
  if (data[5] != kVersion) return {};
  if ((data[6] << 8 | data[7]) != 0) return {};
  if (getU32(&data[44]) != 0) return {};
  if (data[4] < packetHello || data[4] > packetEcho) return {};

  const HmacSha256Digest digest = key.macOf(data);
  // Every byte pair is compared, whatever the earlier ones held, so the time taken does not
  // tell how much of a forged MAC was right.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kMacSize; ++i) diff |= digest[i] ^ data[kMacOffset + i];
  if (diff != 0) return {};

  ParsedPacket parsed;
  probeHeader& h = parsed.header;
  h.type = data[4];
  std::copy_n(data.begin() + 8, h.session.size(), h.session.begin());
  std::copy_n(data.begin() + 24, h.nonce.size(), h.nonce.begin());
  h.sequence = getU32(&data[40]);
  h.mono = getF64(&data[48]);
  h.epoch = getF64(&data[56]);
  if (!validTime(h.mono) || !validTime(h.epoch)) return {};
  parsed.ok = true;
  return parsed;
}

}  // namespace vantor
