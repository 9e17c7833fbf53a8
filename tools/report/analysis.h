// The analysis of one report file: RTT statistics of both phases, the delay added under load,
// the confidence of the verdict, the probes' own share of the link and the per-second iperf3
// intervals joined with the RTT samples sent in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantor::report {

// The only report format this tool reads.
inline constexpr std::string_view kReportSchema = "calvexa-iperf3-rtt/v1";

// Bits per second that the probes themselves put on the link in each direction: one 1200-byte
// probe plus 28 bytes of IPv4 and UDP headers, five times a second.
inline constexpr double kProbeBitsPerSecond = 1228.0 * 8 * 5;

// One answered probe as the report holds it.
struct RttPoint {
  double timeSeconds = 0;  // from its phase start (idle) or from the iperf3 start (load)
  double rttMs = 0;
};

// Order statistics of one phase's RTTs. Median and P95 are nearest-rank values (the k-th
// smallest with k = ceil(p × n / 100)), the rule the report's own P95 follows.
struct RttStats {
  double minMs = 0;
  double medianMs = 0;
  double p95Ms = 0;
  double maxMs = 0;
  int64_t samples = 0;
};

// The statistics of `rtts`; nothing when it is empty.
std::optional<RttStats> rttStats(std::vector<double> rtts);

// One second of the iperf3 test. A side that the report does not hold stays empty.
struct IntervalRow {
  double startSeconds = 0;
  double endSeconds = 0;
  std::optional<double> sentMbps;      // the sender's rate in this interval
  std::optional<double> receivedMbps;  // the receiver's rate: what came through
  std::optional<double> lossPercent;   // datagrams lost on the way, receiver side
  std::optional<double> jitterMs;      // receiver side
  int64_t rttSamples = 0;              // load probes sent within [start, end)
  std::optional<double> rttMedianMs;   // nearest-rank median of those probes
  std::optional<double> rttMaxMs;
};

// One interval line of iperf3's human-readable output, as the server's output text holds it.
struct TextInterval {
  double startSeconds = 0;
  double endSeconds = 0;
  double mbps = 0;
  std::optional<double> jitterMs;     // present on the receiving side's lines
  std::optional<double> lossPercent;  // lost / total datagrams × 100, receiving side only
};

// The per-interval lines of `text` (iperf3's text output of one UDP stream), in order; the
// summary lines after the dashed separator and every line that does not have the expected
// form are skipped.
std::vector<TextInterval> parseIntervalText(std::string_view text);

// Everything the tool says about one completed run.
struct RunAnalysis {
  std::string nodeId;     // "chongqing" or "japan-mac", as the report has it
  std::string direction;  // "upload" or "download"
  std::string startedAt;  // the iperf3 start as the report writes it (RFC 3339, UTC)
  std::optional<double> targetMbps;
  std::optional<int64_t> durationSeconds;

  RttStats idle;
  RttStats load;
  double addedMedianMs = 0;  // load median − idle median
  double addedP95Ms = 0;     // load P95 − idle median
  double loadRpm = 0;        // 60000 / load median: round trips per minute under load
  double idleRpm = 0;

  // Probe loss of each phase in percent; nothing when that phase sent no probe.
  std::optional<double> idleProbeLossPercent;
  std::optional<double> loadProbeLossPercent;
  int64_t loadProbesSent = 0;
  int64_t loadProbesLost = 0;
  int64_t idleProbesSent = 0;
  int64_t idleProbesLost = 0;
  // Why the verdict has low confidence, one sentence per reason; empty when it has none.
  std::vector<std::string> lowConfidenceReasons;

  // The probes' bits per second as a share of the target rate, in percent; nothing without a
  // target rate in the report.
  std::optional<double> probeSharePercent;
  bool probeShareWarning = false;  // above 5 %: the probes themselves load the link

  // The whole test: the sender's and the receiver's rate, receiver-side loss and jitter.
  std::optional<double> sentMbps;
  std::optional<double> achievedMbps;
  std::optional<double> lossPercent;
  std::optional<double> jitterMs;
  // Where the per-second receiver-side figures come from, in words.
  std::string receiverSource;
  std::vector<IntervalRow> intervals;
  // The queue that the added delay implies at the achieved rate: addedMedianMs × achievedMbps
  // (0 when the added delay is negative), in kilobytes (1000 bytes); nothing without an
  // achieved rate.
  std::optional<double> standingQueueKB;

  // The samples themselves, for the picture. Idle times count from the idle phase start;
  // `idleLeadSeconds` is how long before the iperf3 start that was.
  std::vector<RttPoint> idleSamples;
  std::vector<RttPoint> loadSamples;
  double idleLeadSeconds = 0;
};

// Analyses one report document. Fails with a message for the user (without the file name)
// when `text` is not JSON, not a report of kReportSchema, a run that did not complete, a run
// without iperf3's report, a run without idle or load RTT samples, or a report whose members
// do not have their documented form.
Result<RunAnalysis> analyzeReport(std::string_view text);

// Seconds since 1970 of an RFC 3339 instant in UTC ("2025-03-01T06:05:04.12Z"); nothing when
// `text` has another form.
std::optional<double> parseUtcInstant(std::string_view text);

}  // namespace vantor::report
