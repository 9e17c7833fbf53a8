// The analysis of report files as text for people, as JSON for scripts, and as an SVG picture.
#pragma once

#include <string>
#include <vector>

#include "analysis.h"

namespace vantor::report {

// One file given on the command line: its name as given and either its analysis or why there
// is none.
struct FileOutcome {
  std::string file;
  std::optional<RunAnalysis> analysis;
  std::string error;  // set when `analysis` is empty
};

// The text analysis of one run, several lines each ending in a line feed, headed by `file`.
std::string formatAnalysis(const std::string& file, const RunAnalysis& a);

// A table with one row per analysed file (time, role, rate, idle median, load P95, added
// delay, loss), each line ending in a line feed; files without an analysis are left out.
std::string formatComparison(const std::vector<FileOutcome>& outcomes);

// Every outcome as one JSON document: {"reports": [...]}, each element either the analysis or
// {"file": ..., "error": ...}; ends in a line feed.
std::string formatJson(const std::vector<FileOutcome>& outcomes);

// Escapes text for XML and HTML; drops control characters, which XML 1.0 does not allow.
std::string xmlEscape(const std::string& text);

// A self-contained SVG picture of one run: RTT of every sample against time (idle before the
// iperf3 start, load after it) with the per-second throughput on a second axis, and beside it
// the empirical distribution of idle and load RTT. No script and no external reference.
std::string renderSvg(const RunAnalysis& a);

}  // namespace vantor::report
