// One run's analysis as text for people, as JSON for scripts, and as an SVG picture.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis.h"

namespace vantor::report {

// One file given on the command line: its name as given and either its analysis or why there
// is none (it is not a report, or a damaged one).
struct FileOutcome {
  std::string file;
  std::optional<RunAnalysis> analysis;
  std::string error;  // set when `analysis` is empty
};

// The colour of a grade in pictures and pages, from green (A+) to dark red (F); grey without
// one.
const char* gradeColour(const std::optional<Grade>& grade);

// "chongqing（上传），10 Mbps，10 秒，2026-12-17 02:42:12 UTC" or its English form.
std::string runLine(const RunAnalysis& a, Language language);

// "2026-12-17T02:42:12.981332228Z" as "2026-12-17 02:42:12 UTC"; other text unchanged.
std::string readableInstant(const std::string& instant);

// The text analysis of one run, headed by `file`: the verdict first, then what the report lacks
// and the confidence, then the figures. Several lines, each ending in a line feed.
std::string formatAnalysis(const std::string& file, const RunAnalysis& a, Language language);

// Every outcome as one JSON document: {"reports": [...]}, each element either the analysis
// with its verdict texts or {"file": ..., "error": ...}; ends in a line feed.
std::string formatJson(const std::vector<FileOutcome>& outcomes, Language language);

// Escapes text for XML and HTML; drops control characters, which XML 1.0 does not allow.
std::string xmlEscape(const std::string& text);

// A self-contained SVG picture of one run (no script, no external reference): the verdict and
// the confidence written out; RTT of every probe against time (idle before the iperf3 start,
// load after it) with the probes that got no answer marked where they were sent; the
// distribution of idle and load RTT beside it; iperf3's per-second throughput in a panel of its
// own below. Colours follow the grade. A run without samples still gets its verdict.
std::string renderSvg(const RunAnalysis& a, Language language);

}  // namespace vantor::report
