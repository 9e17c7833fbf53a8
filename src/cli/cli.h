// The command-line driver: options, validation and the run steps of one measurement.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "platform/console.h"

namespace vantor {

// Runs the program with `args` (without the program name) and returns the exit status: 0, 1
// or 2. Normal output goes to `out`; usage, option errors and failures go to `err`.
int cli(const std::vector<std::string>& args, InputFile in, std::ostream& out, std::ostream& err);

// What the command line asks for: either the exit status to end with now (after help, the
// version line, an option error, an extra argument or invalid values), or the options of a run.
struct CommandLine {
  std::optional<int> exitStatus;
  Options options;
};

// Parses and validates `args`, printing the usage text, the version line or the error message
// as the command line calls for (the version line to `out`, everything else to `err`).
CommandLine readCommandLine(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err);

// Reads `args` into the options bound to `set` the way every program of this project does, and
// returns the exit status to end with now, or nothing when the options may be used. An option
// error prints its line and the usage text (`usageHead`, then the option list) to `err`: 2.
// Help prints the usage text to `err`: 0. Once parsed, `version` on prints `versionLine` to
// `out`: 0. A positional argument prints the extra-argument message to `err`: 2. `valid`
// returning false prints `invalidMessage` to `err`: 2.
std::optional<int> readProgramOptions(OptionSet& set, const std::vector<std::string>& args,
                                      std::string_view usageHead, const bool& version,
                                      std::string_view versionLine,
                                      const std::function<bool()>& valid,
                                      std::string_view invalidMessage, std::ostream& out,
                                      std::ostream& err);

}  // namespace vantor
