// The probe server program from arguments to exit status.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/mutex.h"

namespace vantor {

// Passes hang-ups on to whatever handler is set at the moment; before one is set, and after it
// is removed, a hang-up does nothing. Thread-safe.
class HangupHandler {
 public:
  // Runs the handler, if one is set, on the calling thread.
  void operator()();
  // Sets (empty: removes) the handler; returns once a call of the previous one has ended.
  void set(std::function<void()> handler);

 private:
  Mutex mu_;  // held while the handler runs
  std::function<void()> handler_ GUARDED_BY(mu_);
};

// What the program reaches besides its arguments and output streams.
struct ServerHooks {
  // Where --log lines go, written from the log's own thread; without it they go to `out`.
  std::function<void(std::string_view)> logOutput;
  // Where the program's hang-up handling is installed while it serves: a hang-up reads the key
  // file again.
  HangupHandler* hangups = nullptr;
};

// Runs vantor-probe-server: parses `args` (without the program name), takes the key from
// --key-file or `token` (the value of PROBE_TOKEN, wiped once read), binds, prints one start line
// with the bound address on `out` and serves until `stop` ends. Events go to the log output with
// --log; errors, and a warning about a key file that others may read, go to `err`. With
// --generate-key it writes a new key (with --replace, over the key file's old key) and does
// nothing else; --version prints "vantor-probe-server VERSION". The start line is
// "vantor-probe-server listening on udp ADDR:PORT (version VERSION)". Returns the exit status:
// 0 after a stop, --help, --version or a written key; 2 for a configuration error, a bad
// command line or a key that is missing, unusable or unreadable (which restarting cannot
// cure); 1 when the socket cannot be bound or fails or the new key cannot be written.
int runProbeServer(const std::vector<std::string>& args, std::optional<std::string> token,
                   std::ostream& out, std::ostream& err, const ContextPtr& stop,
                   const ServerHooks& hooks = {});

}  // namespace vantor
