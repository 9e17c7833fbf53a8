// One measurement run with options that have passed validation.
#pragma once

#include <ostream>

#include "cli/options.h"
#include "platform/console.h"

namespace vantor {

// Runs one measurement as `options` describe, reading the test key from `in` when asked to,
// and returns the exit status: 0 for a completed and saved run, 1 for every failure. Normal
// output goes to `out`; failures go to `err` with their final text.
int runMeasurement(const Options& options, InputFile in, std::ostream& out, std::ostream& err);

}  // namespace vantor
