// The command-line driver: options, validation and the run steps of one measurement.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/console.h"

namespace vantor {

// Runs the program with `args` (without the program name) and returns the exit status: 0, 1
// or 2. Normal output goes to `out`; usage, option errors and failures go to `err`.
int cli(const std::vector<std::string>& args, InputFile in, std::ostream& out, std::ostream& err);

}  // namespace vantor
