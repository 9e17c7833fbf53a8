// The command line of vantor-sweep: its options, their defaults and ranges, and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "report/analysis.h"

namespace vantor::sweep {

// Default limits of a good step: the bounds of grade A in vantor-report, so that with the
// defaults a step is bad exactly when vantor-report grades its file below A. 30 ms of added
// delay is where the bufferbloat grades leave A and about one frame of 30 fps video; above 1 %
// lost the repair of a live video stream no longer makes up for the loss, while a path below its
// capacity loses next to none.
inline constexpr double kDefaultDelayLimitMs = report::kDelayAMs;
inline constexpr double kDefaultLossLimitPercent = report::kLossAPercent;

// The values of the sweep's options; a fresh object holds the defaults. The options shared with
// vantor-probe have its names, meanings and ranges; the runs are 5 s long unless asked.
struct SweepOptions {
  std::string role = "chongqing";
  std::string host = std::string(defaultHost());
  double minMbps = 1;
  double maxMbps = 25;
  double resolutionMbps = 0.5;
  std::int64_t duration = 5;
  double delayLimitMs = kDefaultDelayLimitMs;
  double lossLimitPercent = kDefaultLossLimitPercent;
  std::string output;
  std::string iperfPath;
  std::string probePath;
  std::int64_t iperfPort = 5201;
  std::int64_t probePort = 58761;
  bool tokenStdin = false;
  bool version = false;
};

// What the command line asks for: the exit status to end with now (help 0, version 0, errors
// 2), or the options of a sweep.
struct SweepCommandLine {
  std::optional<int> exitStatus;
  SweepOptions options;
};

// Parses and validates `args` with the same parser and conventions as vantor-probe: one or two
// dashes, "=" or the next argument for a value, the last value counting, the same error lines
// followed by the usage text on `err`. The version line goes to `out`.
SweepCommandLine readSweepCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err);

// True when the options describe a sweep that may start: the role, host, duration and port
// rules of vantor-probe, 0.1 <= min < max <= 25 Mbps, a resolution of 0.1 to 25 Mbps, a delay
// limit of 1 to 10000 ms and a loss limit of 0 to 100 %.
bool validSweepOptions(const SweepOptions& options);

}  // namespace vantor::sweep
