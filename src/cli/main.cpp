// vantor-probe: the program's entry point.
#include "cli/cli.h"
#include "platform/args.h"
#include "platform/console_out.h"

// Calls guardStandardStreams before anything touches the standard streams, then runs cli, whose
// result becomes the exit status.
int main(int argc, char** argv) {
  vantor::guardStandardStreams();
  return vantor::cli(vantor::commandLineArguments(argc, argv), vantor::standardInput(),
                     vantor::standardOutput(), vantor::standardError());
}
