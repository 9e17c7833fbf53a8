// Cost of the end of a run: the RTT summary of a phase and the JSON text of a full report.
//
// The report carries a real iperf3 report of about 200 KB, read from the file named by
// VANTOR_BENCH_IPERF_JSON (scripts/bench records one on loopback and repeats its intervals).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "probe/session.h"
#include "report/bundle.h"

namespace {

// RTTs of a loaded link: a few milliseconds with a long tail, from a fixed seed.
std::vector<vantor::RTTSample> samples(int n, const char* phase, double firstTime) {
  std::mt19937 random(20261217);
  std::lognormal_distribution<double> rtt(1.5, 0.6);
  std::vector<vantor::RTTSample> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({firstTime + 0.2 * i + 0.0001 * (i % 7), rtt(random),
                   static_cast<std::uint32_t>(i + 16), phase});
  }
  return out;
}

vantor::ProbeMetadata metadata(std::int64_t sent, std::int64_t received, bool idle) {
  vantor::ProbeMetadata m;
  m.Host = "203.0.113.10";
  m.Port = 58761;
  m.StartedAt = vantor::Instant::fromUnixNanos(1797465600123456789);
  m.EndedAt = vantor::Instant::fromUnixNanos(1797465660987654321);
  if (idle) m.PhaseDefinition = vantor::kPhaseDefinitionIdle;
  m.Sent = sent;
  m.Received = received;
  m.Lost = sent - received;
  m.LossPercent = 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
  return m;
}

std::string iperfReport() {
  const char* path = std::getenv("VANTOR_BENCH_IPERF_JSON");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_SummarizeRTT300(benchmark::State& state) {
  const auto load = samples(300, vantor::kLoadPhase, 0.2);
  for (auto _ : state) {
    auto summary = vantor::summarizeRTT(load);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_SummarizeRTT300);

void BM_SerializeFullReport(benchmark::State& state) {
  const std::string raw = iperfReport();
  if (raw.empty()) {
    state.SkipWithError("VANTOR_BENCH_IPERF_JSON names no readable iperf3 report");
    return;
  }
  vantor::ProbeBundle bundle;
  bundle.Status = "completed";
  bundle.NodeID = "chongqing";
  bundle.Direction = "upload";
  bundle.RawIperf = raw;
  bundle.IperfWindow = {vantor::Instant::fromUnixNanos(1797465603000000001),
                        vantor::Instant::fromUnixNanos(1797465663456789012)};
  bundle.RTTSamples = samples(300, vantor::kLoadPhase, 0.2);
  bundle.RTT = vantor::summarizeRTT(bundle.RTTSamples);
  bundle.Probe = metadata(302, 300, false);
  bundle.IdleRTTSamples = samples(15, vantor::kIdlePhase, 0);
  bundle.IdleRTT = vantor::summarizeRTT(*bundle.IdleRTTSamples);
  bundle.IdleProbe = metadata(15, 15, true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = vantor::serializeBundle(bundle);
    if (!text.ok()) {
      state.SkipWithError(text.error().message.c_str());
      return;
    }
    bytes = text.value().size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["raw_iperf_bytes"] = static_cast<double>(raw.size());
  state.counters["report_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeFullReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
