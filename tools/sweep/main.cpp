// vantor-sweep: the program's entry point.
#include "platform/args.h"
#include "platform/console.h"
#include "platform/console_out.h"
#include "sweep.h"

int main(int argc, char** argv) {
  return vantor::sweep::runSweepTool(vantor::commandLineArguments(argc, argv),
                                     vantor::standardInput(), vantor::standardOutput(),
                                     vantor::standardError());
}
