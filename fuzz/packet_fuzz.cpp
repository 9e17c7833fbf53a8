// libFuzzer target: readProbePacket on any datagram, raw or resealed with the right MAC.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/packet.h"

namespace {

const std::uint8_t kKeyBytes[] = "fuzzing-key-0123456789abcdef";
const vantor::PacketKey kKey(std::span<const std::uint8_t>(kKeyBytes, sizeof kKeyBytes - 1));

void check(bool condition) {
  if (!condition) std::abort();
}

// Every accepted datagram re-encodes to itself (the payload aside), and every rejected one
// gives an all-zero header.
void verify(std::span<const std::uint8_t> datagram) {
  const vantor::ParsedPacket parsed = vantor::readProbePacket(datagram, kKey);
  if (!parsed.ok) {
    check(parsed.header == vantor::probeHeader{});
    return;
  }
  check(datagram.size() == vantor::kHelloSize || datagram.size() == vantor::kProbeSize);
  const std::vector<std::uint8_t> rebuilt =
      vantor::makeProbePacket(vantor::kHelloSize, kKey, parsed.header);
  if (datagram.size() == vantor::kHelloSize) {
    check(std::memcmp(rebuilt.data(), datagram.data(), vantor::kHelloSize) == 0);
  } else {
    check(std::memcmp(rebuilt.data(), datagram.data(), 64) == 0);
  }
}

}  // namespace

// The first byte chooses the mode: even, the rest is the datagram as received; odd, the rest
// is given the right MAC first (when long enough), so that the checks behind the MAC are
// reached too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  if ((data[0] & 1) != 0 && datagram.size() >= vantor::kHelloSize) {
    const auto digest = kKey.macOf(datagram);
    std::memcpy(datagram.data() + vantor::kMacOffset, digest.data(), 16);
  }
  verify(datagram);
  return 0;
}
