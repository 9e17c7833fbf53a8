// The PRT1 datagram: layout constants, the builder and the verifying parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto.h"

namespace vantor {

inline constexpr std::size_t kHelloSize = 80;    // hello and hello reply
inline constexpr std::size_t kProbeSize = 1200;  // probe and echo
inline constexpr std::size_t kMacOffset = 64;    // the 16-byte MAC, after the fixed fields

inline constexpr std::uint8_t packetHello = 1;       // client to server, 80 bytes
inline constexpr std::uint8_t packetHelloReply = 2;  // server to client, 80 bytes
inline constexpr std::uint8_t packetProbe = 3;       // client to server, 1200 bytes
inline constexpr std::uint8_t packetEcho = 4;        // server to client, 1200 bytes

using SessionId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 16>;

// The decoded fixed fields of a PRT1 packet.
struct probeHeader {
  std::uint8_t type = 0;
  SessionId session{};
  Nonce nonce{};
  std::uint32_t sequence = 0;
  double mono = 0;   // client monotonic time, milliseconds
  double epoch = 0;  // client wall-clock time, milliseconds since 1970-01-01 UTC

  friend bool operator==(const probeHeader&, const probeHeader&) = default;
};

// A key made ready to authenticate packets: the HMAC is keyed once here instead of for every
// datagram. It holds key-derived state until wipe() overwrites it with zeros (destruction does
// too); building or verifying with a wiped key is a bug of the caller. Several threads may build
// and verify with one PacketKey at once; wipe needs it to itself.
class PacketKey {
 public:
  explicit PacketKey(std::span<const std::uint8_t> key);
  void wipe() { hmac_.wipe(); }
  // The full HMAC of a whole packet's authenticated bytes: 0-63, then 80 to the end.
  HmacSha256Digest macOf(std::span<const std::uint8_t> packet) const;

 private:
  HmacSha256 hmac_;
};

// Writes a packet of `packet.size()` bytes (kHelloSize or kProbeSize) from `header` into
// `packet`, authenticated with `key`. The payload of a 1200-byte packet is zero. A buffer too
// short for the fixed fields and the MAC (under 80 bytes) is only zeroed: nothing is written past
// its end, and no peer takes all zeros for a packet.
void writeProbePacket(std::span<std::uint8_t> packet, const PacketKey& key,
                      const probeHeader& header);

// Builds a packet of `size` bytes (kHelloSize or kProbeSize) from `header`, authenticated with
// `key`. The payload of a 1200-byte packet is zero. Never fails for those two sizes.
std::vector<std::uint8_t> makeProbePacket(std::size_t size, const PacketKey& key,
                                          const probeHeader& header);

// The outcome of parsing: `ok` false (and an all-zero header) for any datagram that is not a
// well-formed PRT1 packet authenticated with the key; no reason is given.
struct ParsedPacket {
  probeHeader header;
  bool ok = false;
};

// Verifies and decodes a received datagram (exactly the bytes received). Does not modify
// `data`.
ParsedPacket readProbePacket(std::span<const std::uint8_t> data, const PacketKey& key);

}  // namespace vantor
