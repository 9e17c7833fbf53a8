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
// count). The ratio of the two (the observed standard deviation of the per-second loss over the
// binomial one) is about 1 for random loss: 0.83 to 1.45 in the six 2 % and 3 % runs on the
// emulated link. The policer, the three-packet tbf, the 5 ms tbf and the deep tbf gave 0.05 to
// 0.16. Capped at or below 0.3: twice the highest capped run, and a random run of 9 seconds falls
// that low about once in 2000 (3 % of the time with 4 seconds, the shortest run the client makes).
inline constexpr double kCapMaxDispersion = 0.3;
// ... and the per-second received rate stays within this share of its median (highest − lowest):
// capped runs on the emulated link kept within 1.5 %, healthy ones within 0.7 %, the random-loss
// runs within 4.4 %; a link whose rate stepped between 3 and 12 Mbit spread 47 %.
inline constexpr double kFlatRateSpread = 0.08;
// Random loss spreads like a binomial count: above this ratio the loss comes in bursts, which no
// independent loss makes (a random run of 4 seconds passes it about once in 3000). The run whose
// sender burst into a three-packet queue gave 7.4, the stepping link 12.8, the stalled run 15.8.
inline constexpr double kRandomMaxDispersion = 2.5;
// A received rate whose seconds spread wider than this share of its median moves by itself:
// no cap holds it and the loss is too small to explain it (the stalled run: 114 %).
inline constexpr double kUnstableRateSpread = 0.3;
// An idle baseline whose upper quartile lies more than this many ms (or this share) above its
// fastest probe moves by itself: cross traffic or a radio link. A busy machine alone, nothing
// on the link, put it 5 to 7 ms up on the emulated link (load average 23, sanitizer builds), and
// the cross traffic of the lab about 300 ms: the line stands well above the first and far below
// the second, so a loaded computer is never taken for an unstable path.
inline constexpr double kUnstableIdleRiseMs = 15;
inline constexpr double kUnstableIdleRiseShare = 0.25;
// One second that holds more than this share of all lost datagrams, of at least kMinBurstLost:
// the loss came in one burst (the stalled run: 65 %, the burst into three packets: 100 %).
inline constexpr double kBurstLossShare = 0.5;
inline constexpr double kMinBurstLost = 20;
// A cap that adds less delay than this under load has no queue in front of it: a policer. The
// nftables policer measured -0.7 and 0.0 ms, the three-packet tbf at 6 Mbit +4.4 ms (a packet
// of 1242 bytes on the wire takes 1.7 ms at 6 Mbit), so the line lies inside that gap, one
// packet's time at the client's lowest capped rates above the policer's noise.
inline constexpr double kSmallBufferMinAddedMs = 1.5;
// A queue stands when even the lower quartile of the RTT under load (after the first second,
// while the queue fills) lies at least this share of the added median above the idle median;
// spikes of cross traffic raise only the upper tail.
inline constexpr double kStandingQueueShare = 0.5;

// The diagnosis of `a` with its evidence in `language`; nothing for a run that did not
// complete or has no iperf3 summary (no received rate or loss).
std::optional<Diagnosis> diagnoseRun(const RunAnalysis& a, Language language);

}  // namespace vantor::report
