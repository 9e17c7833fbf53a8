// Cost of building and verifying PRT1 packets: what each probe and each echo costs the client.
// The client and the server key their HMAC once (PacketKey); the last benchmark shows what
// keying it for every packet would add.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "protocol/packet.h"

namespace {

const std::uint8_t kKeyBytes[] = "benchmark-key-0123456789abcdef";
const std::span<const std::uint8_t> kKey(kKeyBytes, sizeof kKeyBytes - 1);

vantor::probeHeader header(std::uint8_t type) {
  vantor::probeHeader h;
  h.type = type;
  h.session.fill(0x5a);
  h.nonce.fill(0xa5);
  h.sequence = 42;
  h.mono = 1234.5678;
  h.epoch = 1700000000123.0;
  return h;
}

void BM_BuildProbe(benchmark::State& state) {
  const vantor::PacketKey key(kKey);
  const vantor::probeHeader h = header(vantor::packetProbe);
  std::array<std::uint8_t, vantor::kProbeSize> packet;
  for (auto _ : state) {
    vantor::writeProbePacket(packet, key, h);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_BuildProbe);

// Verifies `packet` over and over, with the key prepared once or, for comparison, keyed anew
// for every packet.
template <typename Key>
void verifyLoop(benchmark::State& state, const std::vector<std::uint8_t>& packet, const Key& key) {
  for (auto _ : state) {
    auto parsed = vantor::readProbePacket(packet, key);
    benchmark::DoNotOptimize(parsed);
  }
}

std::vector<std::uint8_t> packetOf(std::size_t size, std::uint8_t type) {
  return vantor::makeProbePacket(size, kKey, header(type));
}

void BM_VerifyEcho(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kProbeSize, vantor::packetEcho), vantor::PacketKey(kKey));
}
BENCHMARK(BM_VerifyEcho);

// What the probe server does with every probe: the same check over a request.
void BM_VerifyProbe(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kProbeSize, vantor::packetProbe), vantor::PacketKey(kKey));
}
BENCHMARK(BM_VerifyProbe);

// A forged echo costs as much as a genuine one: the MAC is computed and compared in full.
void BM_VerifyForgedEcho(benchmark::State& state) {
  auto packet = packetOf(vantor::kProbeSize, vantor::packetEcho);
  packet[79] ^= 1;
  verifyLoop(state, packet, vantor::PacketKey(kKey));
}
BENCHMARK(BM_VerifyForgedEcho);

void BM_VerifyHello(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kHelloSize, vantor::packetHello), vantor::PacketKey(kKey));
}
BENCHMARK(BM_VerifyHello);

void BM_VerifyProbeKeyedPerCall(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kProbeSize, vantor::packetProbe), kKey);
}
BENCHMARK(BM_VerifyProbeKeyedPerCall);

}  // namespace

BENCHMARK_MAIN();
