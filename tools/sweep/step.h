// One step of a sweep as its saved report tells it, read with the report tool's analysis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantor::sweep {

// What the sweep takes from the report of one completed client run.
struct StepReading {
  std::optional<double> receivedMbps;  // what came through, receiver side
  std::optional<double> lossPercent;   // iperf3's datagrams lost, receiver side
  double idleMedianMs = 0;
  double loadMedianMs = 0;
  double addedDelayMs = 0;  // load median − idle median: the delay the load added
  std::string grade;        // vantor-report's headline grade (delay and loss): A+ to F
};

// Reads the report document `text` of a completed run. Fails with a message for the user when
// the report cannot be analysed.
Result<StepReading> readStep(std::string_view text);

// Reads the report file at `path` and then its document, as readStep does.
Result<StepReading> readStepFile(const std::string& path);

}  // namespace vantor::sweep
