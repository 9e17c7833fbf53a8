// One measurement from start to end: probe session, idle baseline, iperf3 under load with
// concurrent probing and progress lines, drain, and the assembled report document.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "report/bundle.h"
#include "runner/config.h"

namespace vantor {

// How long the idle baseline probes before iperf3 starts.
inline constexpr Nanos kIdleBaseline = std::chrono::seconds(3);
// The interval of the progress lines while iperf3 runs.
inline constexpr Nanos kProgressInterval = std::chrono::seconds(5);

inline constexpr const char* kRunCancelled = "测试已取消。";
// The line that says the probe session did not open and iperf3 runs alone; the reason follows
// it after one space.
inline constexpr const char* kProbeUnavailable = "UDP 探针暂不可用，将继续原生 iperf3 测试。";

// Runs one measurement and returns its report document, also when it failed or was cancelled
// (every outcome is recorded in the document). Opens the probe session to the server of
// `config` on `probePort` with `testKey` (keeping no copy of the key itself); when that fails
// iperf3 runs alone. Takes a 3 s idle baseline, stops before iperf3 when `ctx` has ended by
// then, else runs iperf3 on this thread while the load phase probes and a progress line is
// printed every 5 s, then drains, snapshots and re-bases the load samples to the iperf3 start.
// Every line goes to `progressOut`; its write errors are ignored. The session is closed after
// the document is complete, on every path.
ProbeBundle performCombined(const ContextPtr& ctx, const std::string& role, std::int64_t probePort,
                            std::span<const std::uint8_t> testKey, const combinedConfig& config,
                            std::ostream& progressOut);

// Makes load sample times, counted from `loadStart`, count from `iperfStarted` instead: each
// moves earlier by the time from the load start to the iperf3 start (from the two wall
// readings); a time that would be negative, a probe sent before iperf3 started, becomes 0.
void rebaseSamples(std::vector<RTTSample>& samples, const Instant& loadStart,
                   const Instant& iperfStarted);

}  // namespace vantor
