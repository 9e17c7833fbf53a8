// The analysis of one report file of any kind (completed, cancelled, without probes, with a
// failed iperf3): RTT statistics of both phases, the delay added under load and its grade, the
// reasons to doubt the figures, the probes' own share of the link, the probes that got no
// answer, and the per-second iperf3 intervals joined with the RTT samples sent in them.
//
// This is the library that vantor-report and vantor-sweep share: link `reportanalysis` and
// include "report/analysis.h"; "report/verdict.h" turns an analysis into plain words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantor::report {

// Bits per second that the probes themselves put on the link in each direction: one 1200-byte
// probe plus 28 bytes of IPv4 and UDP headers, five times a second.
inline constexpr double kProbeBitsPerSecond = 1228.0 * 8 * 5;

// Seconds between two probes of a phase.
inline constexpr double kProbeIntervalSeconds = 0.2;

// The language of every text meant for people.
enum class Language { kChinese, kEnglish };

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

// How the run ended, read from the report's status and its own error text.
enum class RunKind {
  kCompleted,            // iperf3 succeeded
  kCancelledConnecting,  // cancelled while the probe session was opened; iperf3 never started
  kCancelledIdle,        // cancelled during the idle baseline; iperf3 never started
  kCancelledLoad,        // cancelled while iperf3 ran
  kIperfFailed,          // iperf3 failed; `runError` says how
};

// Grades from best to worst. The delay grade follows the scale of public bufferbloat tests: A+
// below 5 ms of added delay, A below 30, B below 60, C below 200, D below 400, F from 400 on.
enum class Grade { kAPlus, kA, kB, kC, kD, kF };

// The delay grade's bounds (exclusive) in ms of added delay: A+ below kDelayAPlusMs, and so on.
inline constexpr double kDelayAPlusMs = 5;
inline constexpr double kDelayAMs = 30;
inline constexpr double kDelayBMs = 60;
inline constexpr double kDelayCMs = 200;
inline constexpr double kDelayDMs = 400;

// The grade of `addedMs` (a negative added delay is no queue: A+).
Grade gradeForAddedDelay(double addedMs);

// The upper bounds (inclusive) of the loss grades, in percent of iperf3's datagrams lost at the
// receiver, set for live video (docs/diagnosis.md gives the reasoning at length).
// A+: the loss objective of ITU-T Y.1541's classes 0 to 4 (1e-3); at 6 Mbps (625 datagrams a
// second) that is under one lost datagram a second, which even a stream without repair hides.
inline constexpr double kLossAPlusPercent = 0.1;
// A: the most loss that interactive video tolerates by Cisco's QoS design guide and ITU-T
// G.1010 (1 %); within it FEC or retransmission of a live stream repairs what is lost.
inline constexpr double kLossAPercent = 1;
// B: below 2 % a WebRTC sender (Google congestion control) still raises its rate: the loss is
// taken as noise, and a stream with repair still plays clean.
inline constexpr double kLossBPercent = 2;
// C: the most loss that buffered streaming video tolerates by Cisco's guide, and the public
// bufferbloat tests' C; a live stream without repair shows damage every second here.
inline constexpr double kLossCPercent = 5;
// D: above 10 % a WebRTC sender cuts its rate; beyond it a live stream loses whole frames.
inline constexpr double kLossDPercent = 10;

// The grade of `lossPercent` on the bounds above; F beyond kLossDPercent.
Grade gradeForLoss(double lossPercent);

// The worse of two grades.
inline Grade worseGrade(Grade a, Grade b) { return a > b ? a : b; }

// Which grade set the headline grade: the delay grade, the loss grade, or both alike.
enum class GradeSource { kDelay, kLoss, kBoth };

// "delay", "loss" or "both", the names --json uses.
std::string_view gradeSourceId(GradeSource source);

// What limits the path, as the report shows it.
enum class DiagnosisKind {
  kHealthy,      // received close to sent, loss within the loss grade's A, delay within its A
  kQueueing,     // a queue stands under load: the RTT climbs to a plateau, loss comes with it
  kPolicing,     // a rate cap that drops without queueing: flat received rate, no added delay
  kSmallBuffer,  // a rate cap with a queue of a few ms: flat received rate, a little delay
  kRandomLoss,   // loss spread at random through the run, with no rate cap and no queue
  kUnstable,     // the rate or the baseline moves without a cause in the load
  kUnknown,      // none of these fits well enough to name it
};

// "healthy", "queueing", "policing", "small-buffer", "random-loss", "unstable" or "unknown",
// the names --json uses.
std::string_view diagnosisId(DiagnosisKind kind);

// The diagnosis of one run: its kind, the limiting rate where one is found (in Mbps, as
// received), and the observations it rests on, as sentences in the analysis's language.
struct Diagnosis {
  DiagnosisKind kind = DiagnosisKind::kUnknown;
  std::optional<double> rateMbps;
  std::vector<std::string> evidence;
};

// "A+", "A", "B", "C", "D" or "F".
std::string_view gradeLetter(Grade grade);

// A reason to doubt the figures of a run: the measurement, never the link. Probe loss is never
// one, idle or under load: a full queue drops probes as it drops iperf3's datagrams, a lossy
// path drops them without load, and both are findings about the link (the diagnosis uses them).
// Only when so few idle probes were answered that their median means nothing is it a doubt, as
// kFewIdleSamples.
enum class DoubtKind {
  kFewIdleSamples,     // `count` answered idle probes, fewer than kMinIdleSamples
  kFewLoadSamples,     // `count` answered probes under load, fewer than kMinLoadSamples
  kNoisyIdle,          // the idle P90 lies `value` ms above the idle median
  kProbesLoadTheLink,  // the probes are `value` % of the target rate
  kPartialLoad,        // iperf3 was stopped after `value` s of the `of` s asked for
};

struct Doubt {
  DoubtKind kind = DoubtKind::kFewIdleSamples;
  double value = 0;
  int64_t count = 0;
  int64_t of = 0;
};

// Thresholds of the doubts above.
inline constexpr int64_t kMinIdleSamples = 10;
inline constexpr int64_t kMinLoadSamples = 10;
inline constexpr double kMaxProbeSharePercent = 5;
// The idle baseline counts as quiet while its P90 stays within this many ms of its median, or
// within kNoisyIdleShare of the median on slower paths.
inline constexpr double kNoisyIdleMs = 5;
inline constexpr double kNoisyIdleShare = 0.1;

// How the probes of one phase went, as the report's probe metadata says.
struct PhaseProbes {
  bool present = false;  // the metadata is in the report
  int64_t sent = 0;
  int64_t received = 0;
  int64_t lost = 0;
  int64_t sendErrors = 0;
  std::optional<double> lossPercent;
  std::string error;  // why this phase has no RTT, the client's own text
};

// Where the receiver's per-second figures come from.
enum class ReceiverSide {
  kThisMachine,  // this machine received: its own iperf3 intervals
  kServerText,   // the far side received: its output text inside iperf3's report
  kNone,         // only the sender's intervals; loss and jitter from the whole-test summary
};

// Everything the tools say about one report.
struct RunAnalysis {
  RunKind kind = RunKind::kCompleted;
  std::string runError;   // the report's own "error" text; empty for a completed run
  std::string nodeId;     // "chongqing" or "japan-mac", as the report has it
  std::string direction;  // "upload" or "download"
  std::string startedAt;  // the iperf3 start as the report writes it (RFC 3339, UTC)
  // When the run began, in seconds since 1970 (the idle phase's start, else the iperf3 start):
  // the order of runs in time. Nothing when the report holds no valid instant.
  std::optional<double> beganAt;
  // How long the iperf3 process ran by the report's window; nothing when it never started.
  std::optional<double> iperfSeconds;

  bool hasIperfReport = false;  // "rawIperf" holds iperf3's report
  std::string iperfError;       // iperf3's own "error" member, when its report has one
  std::optional<double> targetMbps;
  std::optional<int64_t> durationSeconds;

  bool probeSessionOpened = false;  // the report has the idle phase's members
  PhaseProbes idleProbes;
  PhaseProbes loadProbes;

  std::optional<RttStats> idle;
  std::optional<RttStats> load;
  // With both phases measured: load median − idle median and load P95 − idle median, and the
  // responsiveness in round trips per minute (60000 / median).
  std::optional<double> addedMedianMs;
  std::optional<double> addedP95Ms;
  std::optional<double> loadRpm;
  std::optional<double> idleRpm;

  // The grade of the added delay: of the median, which a queue that stands through the load
  // sets, and which one late probe cannot move (with 5 probes a second, the P95 of a 10-second
  // run is its third-worst probe). Nothing without RTT in both phases.
  std::optional<Grade> delayGrade;
  // The grade of iperf3's receiver loss over the whole test; nothing without iperf3's summary.
  std::optional<Grade> lossGrade;
  // The headline grade: the worse of the two, or the delay grade alone when there is no loss
  // figure; nothing without a delay grade, since loss alone says nothing about the queue.
  std::optional<Grade> grade;
  // Which of the two set `grade`; set whenever `grade` is.
  std::optional<GradeSource> gradeSetBy;
  // What limits the path; set for every completed run with iperf3's summary.
  std::optional<Diagnosis> diagnosis;
  // Reasons to doubt the figures; empty when the confidence is normal.
  std::vector<Doubt> doubts;
  bool confident() const { return doubts.empty(); }

  // The probes' bits per second as a share of the target rate, in percent; nothing without a
  // target rate in the report.
  std::optional<double> probeSharePercent;

  // The whole test: the sender's and the receiver's rate, receiver-side loss and jitter.
  std::optional<double> sentMbps;
  std::optional<double> receivedMbps;
  std::optional<double> lossPercent;
  std::optional<double> jitterMs;
  ReceiverSide receiverSide = ReceiverSide::kNone;
  std::vector<IntervalRow> intervals;
  // The queue that the added delay implies at the received rate: addedMedianMs × receivedMbps
  // (0 when the added delay is negative), in kilobytes (1000 bytes).
  std::optional<double> standingQueueKB;

  // The samples themselves, for the pictures. Idle times count from the idle phase start;
  // `idleLeadSeconds` is how long before the iperf3 start that was.
  std::vector<RttPoint> idleSamples;
  std::vector<RttPoint> loadSamples;
  double idleLeadSeconds = 0;
  // When the probes without an answer were sent, in each phase's own time: gaps in the
  // sequence numbers placed between their answered neighbours on the probes' 200 ms grid.
  std::vector<double> idleLostTimes;
  std::vector<double> loadLostTimes;
};

// The limits within which a sweep counts a step as good. By default they are the bounds of
// grade A, so that a step is bad exactly when its headline grade is worse than A.
struct LoadLimits {
  double delayMs = kDelayAMs;          // bad from this added delay on (the median, as graded)
  double lossPercent = kLossAPercent;  // bad above this loss
};

// Which limits a run passed; a run without the figure passes that limit.
struct LoadJudgement {
  bool delayOver = false;
  bool lossOver = false;
  bool over() const { return delayOver || lossOver; }
};

// Judges an added delay (load median − idle median) and iperf3's loss against `limits`: the
// rule every tool that calls a run good or bad uses.
LoadJudgement judgeFigures(std::optional<double> addedMedianMs, std::optional<double> lossPercent,
                           const LoadLimits& limits = {});

// judgeFigures over the figures of `a`.
LoadJudgement judgeLoad(const RunAnalysis& a, const LoadLimits& limits = {});

// Analyses one report document of any kind. Fails with a message for the user in `language`
// (without the file name) only when `text` is not JSON, not a report of kReportSchema
// (report/bundle.h), or a report whose members do not have their documented form.
Result<RunAnalysis> analyzeReport(std::string_view text, Language language = Language::kChinese);

// Reads the report file `path` (UTF-8; at most 64 MiB) and analyses it; a file that cannot be
// read fails with the system's reason.
Result<RunAnalysis> analyzeReportFile(const std::string& path,
                                      Language language = Language::kChinese);

// Seconds since 1970 of an RFC 3339 instant in UTC ("2025-03-01T06:05:04.12Z"); nothing when
// `text` has another form.
std::optional<double> parseUtcInstant(std::string_view text);

}  // namespace vantor::report
