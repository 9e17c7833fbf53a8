// The vantor-report program: reads report files and explains them in words, tables, pictures
// and one page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vantor::report {

// Runs the program with `args` (without the program name). "FILE|FOLDER..." prints each run's
// verdict and figures, then with several runs one line per run in time order and the spread
// per role and rate; "--json" prints the analyses as one JSON document instead; "--svg OUT.svg"
// draws one run, or several runs in one picture, into the new file OUT.svg; "--html OUT.html"
// writes one self-contained page of every run into the new file OUT.html, and each file saved
// is named on `out` (on `err` when `out` carries JSON); an existing file is never replaced, and
// the message says so in the program's language; times are shown in the machine's own zone
// beside UTC; "--lang en" speaks English instead of Chinese; "--version" prints the version line
// and nothing else. A folder stands for its .json files; where the shell leaves wildcards to the
// program (Windows), they are expanded here. Reports are only read, and every report is
// explained, whatever its run's outcome; a file that is not a report, or a damaged one, gets a
// message on `err` and the others are still handled. Returns 0 when every file was a report (and
// every file asked for was written), 1 otherwise, 2 for a command-line error (after the usage
// text).
int runReportTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vantor::report
