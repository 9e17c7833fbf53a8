// The diagnosis of what limits a path, from the shape of one run: the per-second received rate
// and loss, the RTT under load against the idle baseline, and where the probes were lost.
//
// Each threshold below says what it was measured against; docs/diagnosis.md shows the runs on
// the emulated link behind them.
#pragma once

#include <optional>

#include "analysis.h"

namespace vantor::report {

// Seconds of the test, after the first, that a shape needs; shorter runs are `unknown` unless
// they are healthy.
inline constexpr int kMinShapeSeconds = 3;
// The datagram length the client always asks iperf3 for, to count datagrams from a rate.
inline constexpr double kDatagramBits = 1200 * 8;

// A rate cap passes the same number of datagrams each second, whatever is lost: the spread of
// the per-second loss is far below that of losses drawn at random at the same rate (a binomial
// count). Capped when the observed spread is at most this share of the random one; random loss
// measured on the emulated link stays near 1 (0.6 to 1.5 with 5 to 30 seconds), a policer, a
// small tbf queue and a deep one below 0.3.
inline constexpr double kCapMaxDispersion = 0.45;
// ... and the per-second received rate stays within this share of its median (max − min).
// Capped links on the emulated link kept within 2 %; the client's own pacing moves the rate
// by up to 1 % a second.
inline constexpr double kFlatRateSpread = 0.08;
// Random loss spreads like a binomial count: above this share of the random spread the loss
// comes in bursts, which no independent loss makes.
inline constexpr double kRandomMaxDispersion = 2.5;
// A received rate whose seconds spread wider than this share of its median moves by itself:
// no cap holds it and the loss is too small to explain it.
inline constexpr double kUnstableRateSpread = 0.3;
// One second that holds more than this share of all lost datagrams: the loss came in one burst.
inline constexpr double kBurstLossShare = 0.5;
// A cap that adds less delay than this under load has no queue in front of it: a policer. A
// three-packet tbf queue at 6 Mbit adds about 4 ms, a policer 0 ms (within 0.3 ms of noise on
// the emulated link), so the line between them lies well inside that gap.
inline constexpr double kSmallBufferMinAddedMs = 1.5;
// A queue stands when even the lower quartile of the RTT under load (after the first second,
// while the queue fills) lies at least this share of the added median above the idle median;
// spikes of cross traffic raise only the upper tail.
inline constexpr double kStandingQueueShare = 0.5;

// The diagnosis of `a` with its evidence in `language`; nothing for a run that did not
// complete or has no iperf3 summary (no received rate or loss).
std::optional<Diagnosis> diagnoseRun(const RunAnalysis& a, Language language);

}  // namespace vantor::report
