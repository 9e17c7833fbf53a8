// The vantor-report program: reads report files and prints their analysis or draws a picture.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vantor::report {

// Runs the program with `args` (without the program name): "FILE..." prints each file's
// analysis, then a comparison table when more than one file was analysed; "--json FILE..."
// prints the same as one JSON document; "--svg OUT.svg FILE" writes the picture of one run to
// OUT.svg, which must not exist yet. Reports are only read. A file that cannot be analysed gets
// a message on `err` and the others are still handled. Returns 0 when every file was analysed
// (and the picture written), 1 otherwise, 2 for a command-line error (after the usage text).
int runReportTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vantor::report
