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
// --log; errors, and a warning about a key file that others may read, go to `err`. With
// --generate-key it writes a new key and does nothing else. Returns the exit status: 0 after a
// stop, --help or a written key, 2 for a bad command line or key, 1 when the socket cannot be
// bound or fails or the new key cannot be written.
int runProbeServer(const std::vector<std::string>& args, std::optional<std::string> token,
                   std::ostream& out, std::ostream& err, const ContextPtr& stop);

}  // namespace vantor
