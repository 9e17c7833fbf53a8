// CPU cost of the probe server's own handling of flood datagrams (no socket receive: each one
// is handed to ProbeServer::handleDatagram), by kind, from 2048 sender addresses in turn. The
// replies that are due (hello replies within their address's rate) are sent on loopback, to
// ports where nobody listens.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "probe_server.h"
#include "protocol/packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kKeyText = "bench-key-0123456789abcdef";
std::span<const std::uint8_t> keyBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::size_t kPool = 1024;
constexpr int kSources = 2048;

enum Kind { kRandom, kWrongKey, kUnknownSession, kHello, kReplay };

double wallMillisNow() {
  return std::floor(static_cast<double>(vantor::unixMillis(vantor::now())));
}

// Datagrams of one kind, as bench/udp_load's flooder makes them.
std::vector<Bytes> poolOf(Kind kind) {
  std::mt19937_64 random(7);
  auto fill = [&](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(random());
  };
  const vantor::PacketKey key(keyBytes(kKeyText));
  const std::string otherText = "not-the-key-" + kKeyText;
  const vantor::PacketKey other(keyBytes(otherText));
  std::vector<Bytes> pool(kPool);
  vantor::Nonce captured{};
  for (auto& p : pool) {
    vantor::probeHeader h;
    fill(h.nonce.data(), h.nonce.size());
    h.epoch = wallMillisNow();
    switch (kind) {
      case kRandom:
        p.resize(random() % 2 ? vantor::kProbeSize : vantor::kHelloSize);
        fill(p.data(), p.size());
        break;
      case kWrongKey:
        h.type = vantor::packetHello;
        p = vantor::makeProbePacket(vantor::kHelloSize, other, h);
        break;
      case kUnknownSession:
        h.type = vantor::packetProbe;
        fill(h.session.data(), h.session.size());
        h.sequence = 1;
        p = vantor::makeProbePacket(vantor::kProbeSize, key, h);
        break;
      case kHello:
        h.type = vantor::packetHello;
        p = vantor::makeProbePacket(vantor::kHelloSize, key, h);
        break;
      case kReplay:
        h.type = vantor::packetHello;
        h.nonce = captured;
        p = vantor::makeProbePacket(vantor::kHelloSize, key, h);
        break;
    }
  }
  return pool;
}

void BM_FloodDatagram(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  vantor::ServerConfig config;
  config.listen = vantor::Ipv4Endpoint{{127, 0, 0, 1}, 0};
  auto created = vantor::ProbeServer::create(
      config, vantor::SecretBytes(keyBytes(kKeyText).data(), kKeyText.size()), nullptr);
  if (!created) {
    state.SkipWithError(created.error().message.c_str());
    return;
  }
  vantor::ProbeServer& server = **created;
  const std::vector<Bytes> pool = poolOf(kind);
  std::vector<vantor::Ipv4Endpoint> sources;
  for (int i = 0; i < kSources; ++i) {
    sources.push_back(vantor::Ipv4Endpoint{
        {127, 3, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(1 + (i & 255))},
        40000});
  }
  // Hellos from every address until its burst of hello replies is spent, as in a flood that
  // has gone on for a while: from then on an address gets a reply only at its rate.
  if (kind == kHello || kind == kReplay) {
    for (int round = 0; round < 25; ++round) {
      for (int s = 0; s < kSources; ++s) {
        server.handleDatagram(pool[static_cast<std::size_t>(s + round) % kPool],
                              sources[static_cast<std::size_t>(s)]);
      }
    }
  }
  const vantor::ServerStats before = server.stats();
  std::size_t i = 0;
  for (auto _ : state) {
    server.handleDatagram(pool[i % kPool], sources[i % kSources]);
    ++i;
  }
  const vantor::ServerStats after = server.stats();
  state.counters["answered%"] =
      100.0 * static_cast<double>(after.hellosAnswered - before.hellosAnswered) /
      static_cast<double>(after.datagramsReceived - before.datagramsReceived);
}

}  // namespace

BENCHMARK(BM_FloodDatagram)
    ->ArgName("kind")
    ->Arg(kRandom)
    ->Arg(kWrongKey)
    ->Arg(kUnknownSession)
    ->Arg(kHello)
    ->Arg(kReplay);

BENCHMARK_MAIN();
