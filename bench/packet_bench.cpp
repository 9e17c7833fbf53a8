// Cost of building and verifying PRT1 packets: what each probe and each echo costs the client.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/packet.h"

namespace {

const std::uint8_t kKeyBytes[] = "benchmark-key-0123456789abcdef";
const vantor::PacketKey kKey(std::span<const std::uint8_t>(kKeyBytes, sizeof kKeyBytes - 1));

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
  const vantor::probeHeader h = header(vantor::packetProbe);
  for (auto _ : state) {
    auto packet = vantor::makeProbePacket(vantor::kProbeSize, kKey, h);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_BuildProbe);

void verifyLoop(benchmark::State& state, const std::vector<std::uint8_t>& packet) {
  for (auto _ : state) {
    auto parsed = vantor::readProbePacket(packet, kKey);
    benchmark::DoNotOptimize(parsed);
  }
}

std::vector<std::uint8_t> packetOf(std::size_t size, std::uint8_t type) {
  return vantor::makeProbePacket(size, kKey, header(type));
}

void BM_VerifyEcho(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kProbeSize, vantor::packetEcho));
}
BENCHMARK(BM_VerifyEcho);

// What the probe server does with every probe: the same check over a request.
void BM_VerifyProbe(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kProbeSize, vantor::packetProbe));
}
BENCHMARK(BM_VerifyProbe);

// A forged echo costs as much as a genuine one: the MAC is computed and compared in full.
void BM_VerifyForgedEcho(benchmark::State& state) {
  auto packet = packetOf(vantor::kProbeSize, vantor::packetEcho);
  packet[79] ^= 1;
  verifyLoop(state, packet);
}
BENCHMARK(BM_VerifyForgedEcho);

void BM_VerifyHello(benchmark::State& state) {
  verifyLoop(state, packetOf(vantor::kHelloSize, vantor::packetHello));
}
BENCHMARK(BM_VerifyHello);

}  // namespace

BENCHMARK_MAIN();
