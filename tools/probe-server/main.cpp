// vantor-probe-server: the PRT1 probe server's entry point.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "server_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto stop = vantor::Context::withCancel(vantor::Context::background());
  // Ctrl+C and SIGTERM end the serving loop, so that the key is wiped and the status is 0.
  vantor::InterruptNotification interrupts(stop);
  return vantor::runProbeServer(args, vantor::getEnv("PROBE_TOKEN"), std::cout, std::cerr, stop);
}
