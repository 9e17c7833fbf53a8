// The sweep's picture: added delay, received rate and loss against the target rate.
#pragma once

#include <string>

#include "sweep.h"

namespace vantor::sweep {

// A self-contained SVG picture of the sweep (no script, no external reference): three panels
// over the target rate, for the added delay with its limit, the received rate beside the
// target, and iperf3's loss with its limit; good steps blue, bad ones red, the verdict on top.
std::string renderSweepSvg(const SweepOutcome& outcome, const SweepOptions& options);

// The picture's file name: the report files' name for the role and the highest rate, with
// "sweep" in place of "rtt" and ".svg" in place of ".json".
std::string sweepPageName(const SweepOptions& options);

}  // namespace vantor::sweep
