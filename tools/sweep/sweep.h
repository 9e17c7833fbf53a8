// The sweep: runs vantor-probe at a series of rates against one server and names the knee.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "search.h"
#include "step.h"
#include "sweep_options.h"

namespace vantor::sweep {

// One client run of a sweep.
struct SweepStep {
  double mbps = 0;
  std::string reportPath;              // where the client was told to save its report
  std::optional<StepReading> reading;  // set for a run that completed and was analysed
  bool delayBad = false;               // the added delay passed the limit
  bool lossBad = false;                // iperf3's loss passed the limit
  bool bad() const { return delayBad || lossBad; }
};

// How a sweep ended.
struct SweepOutcome {
  std::vector<SweepStep> steps;  // in the order they ran
  bool completed = false;        // the search came to its end
  std::string stopReason;        // why it stopped early, when it did
};

// Whether a reading is over either limit of `options`, set into `step`.
void judgeStep(const SweepOptions& options, SweepStep& step);

// The verdict in one or two sentences: up to which rate the RTT holds and from which it climbs
// (with the added delay or the loss that made it bad), or that there is no knee up to the
// highest rate, or, for a sweep that stopped early, why and what was found until then.
std::string verdictText(const SweepOutcome& outcome, const SearchRange& range);

// The table of the steps in rising order of rate, one line each ending in a line feed.
std::string stepTable(const SweepOutcome& outcome);

// Runs vantor-sweep with `args` (without the program name) and returns the exit status: 0 for a
// completed sweep (a knee found, or none up to the highest rate), also for help and version; 1
// when it stopped early (a run that failed, an interrupt) or could not start; 2 for a command-
// line error. The key is read once from `in` (or PROBE_TOKEN or the hidden prompt) as
// vantor-probe reads it, and handed to each run in its environment alone.
int runSweepTool(const std::vector<std::string>& args, InputFile in, std::ostream& out,
                 std::ostream& err);

}  // namespace vantor::sweep
