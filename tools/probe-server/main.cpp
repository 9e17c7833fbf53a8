// vantor-probe-server: the PRT1 probe server's entry point.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_out.h"
#include "platform/context.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "server_main.h"

int main(int argc, char** argv) {
  // Before the signal listener's pipe is made: a closed standard stream must not lend it its
  // number, or the start line would be read back as a stop request.
  vantor::guardStandardStreams();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto stop = vantor::Context::withCancel(vantor::Context::background());
  vantor::HangupHandler hangups;
  // Ctrl+C and SIGTERM end the serving loop, so that the key is wiped and the status is 0; a
  // hang-up reads the key file again.
  vantor::InterruptNotification interrupts(stop, [&hangups] { hangups(); });
  // The serving threads wait in the socket's receive call; the signals go to the listener.
  interrupts.keepFromThisThread();
  vantor::ServerHooks hooks;
  // Log lines go straight to the descriptor from the log's thread: a reader that stops reading
  // then holds up that thread alone, and nothing that the end of the process waits for.
  hooks.logOutput = [](std::string_view lines) { vantor::writeStandardOutputDirect(lines); };
  hooks.hangups = &hangups;
  return vantor::runProbeServer(args, vantor::getEnv("PROBE_TOKEN"), std::cout, std::cerr, stop,
                                hooks);
}
