// The probe server program from arguments to exit status.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/context.h"

namespace vantor {

// Runs vantor-probe-server: parses `args` (without the program name), takes the key from
// --key-file or `token` (the value of PROBE_TOKEN, wiped once read), binds, prints one start line
// with the bound address on `out` and serves until `stop` ends. Session events go to `out` with
// --log; errors go to `err`. Returns the exit status: 0 after a stop or --help, 2 for a bad command
// line or key, 1 when the socket cannot be bound or fails.
int runProbeServer(const std::vector<std::string>& args, std::optional<std::string> token,
                   std::ostream& out, std::ostream& err, const ContextPtr& stop);

}  // namespace vantor
