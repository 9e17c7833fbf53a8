// vantor-report: the program's entry point.
#include "platform/args.h"
#include "platform/console_out.h"
#include "report_tool.h"

// Passes the command line and both output streams to runReportTool; its result becomes the exit
// status.
int main(int argc, char** argv) {
  return vantor::report::runReportTool(vantor::commandLineArguments(argc, argv),
                                       vantor::standardOutput(), vantor::standardError());
}
