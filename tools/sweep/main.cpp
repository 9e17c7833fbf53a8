// vantor-sweep: the program's entry point.
#include "platform/args.h"
#include "platform/console.h"
#include "platform/console_out.h"
#include "sweep.h"

int main(int argc, char** argv) {
  // A reader that goes away (`vantor-sweep ... | head`) must not end the sweep: its runs, their
  // reports and the picture are still made, and only the console lines go nowhere.
  vantor::guardStandardStreams();
  return vantor::sweep::runSweepTool(vantor::commandLineArguments(argc, argv),
                                     vantor::standardInput(), vantor::standardOutput(),
                                     vantor::standardError());
}
