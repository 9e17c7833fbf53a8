// Round trips of the client's own probe session without iperf3: opens a session to a probe
// server, runs one idle phase for a number of seconds and prints each sample's round-trip time.
//
//   PROBE_TOKEN=... probe_rtt PORT SECONDS [HOST]
//     prints "rtt MICROSECONDS SEND_SECONDS" per sample, in sequence order (the send time counts
//     from the phase start), then "sent N received N", then "stamps N fallbacks N" (echoes timed
//     by the system's receive stamp, and echoes whose stamp was not believed)
//
// HOST is an IPv4 address, 127.0.0.1 unless given (scripts/bench passes the address of a test
// namespace): a measuring instrument for scripts/bench, not part of the product.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "probe/session.h"

int main(int argc, char** argv) {
  const char* token = std::getenv("PROBE_TOKEN");
  const bool usable = argc == 3 || argc == 4;
  const long port = usable ? std::strtol(argv[1], nullptr, 10) : 0;
  const long seconds = usable ? std::strtol(argv[2], nullptr, 10) : 0;
  const std::string host = argc == 4 ? argv[3] : "127.0.0.1";
  if (token == nullptr || port < 1 || port > 65535 || seconds < 1 || seconds > 600) {
    std::fputs("usage: PROBE_TOKEN=KEY probe_rtt PORT SECONDS [HOST]\n", stderr);
    return 2;
  }
  const std::string key(token);
  auto ctx = vantor::Context::background();
  auto session =
      vantor::openProbeSession(ctx, host, static_cast<int>(port),
                               {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  if (!session) {
    std::fprintf(stderr, "probe_rtt: %s\n", session.error().message.c_str());
    return 1;
  }
  auto started = (*session)->startPhase(ctx, vantor::kIdlePhase, vantor::now());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  started.stopPhase();
  (*session)->drain(ctx, started.phase);
  const auto snap = (*session)->snapshot(started.phase);
  for (const auto& sample : snap.samples) {
    std::printf("rtt %.3f %.9f\n", sample.RTTMs * 1000.0, sample.TimeSeconds);
  }
  std::printf("sent %lld received %lld\n", static_cast<long long>(snap.metadata.Sent),
              static_cast<long long>(snap.metadata.Received));
  const auto stamps = (*session)->receiveStamps();
  std::printf("stamps %lld fallbacks %lld\n", static_cast<long long>(stamps.stamped),
              static_cast<long long>(stamps.fallbacks));
  (*session)->close();
  return 0;
}
