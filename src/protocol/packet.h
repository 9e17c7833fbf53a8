// The PRT1 datagram: layout constants, the builder and the verifying parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor {

inline constexpr std::size_t kHelloSize = 80;    // hello and hello reply
inline constexpr std::size_t kProbeSize = 1200;  // probe and echo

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

// Builds a packet of `size` bytes (kHelloSize or kProbeSize) from `header`, authenticated with
// `key`. The payload of a 1200-byte packet is zero. Never fails for those two sizes.
std::vector<std::uint8_t> makeProbePacket(std::size_t size, std::span<const std::uint8_t> key,
                                          const probeHeader& header);

// The outcome of parsing: `ok` false (and an all-zero header) for any datagram that is not a
// well-formed PRT1 packet authenticated with the key; no reason is given.
struct ParsedPacket {
  probeHeader header;
  bool ok = false;
};

// Verifies and decodes a received datagram (exactly the bytes received). Does not modify
// `data`. Allocates nothing.
ParsedPacket readProbePacket(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);

}  // namespace vantor
