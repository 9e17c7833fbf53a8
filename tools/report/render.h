// One run's analysis as text for people, as JSON for scripts, and as an SVG picture.
#pragma once

#include <cstdint>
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

// The local time zone that instants are shown in beside UTC: the offset of its clock from UTC
// at each instant, which daylight saving time may change.
class LocalZone {
 public:
  // The machine's own zone: the one in which the client stamps a report file's name.
  static LocalZone machine() { return LocalZone(std::nullopt); }
  // A zone `seconds` ahead of UTC all year (China's is 28800).
  static LocalZone fixed(int64_t seconds) { return LocalZone(seconds); }
  // Seconds that local time is ahead of UTC at `unixSeconds`.
  int64_t offsetAt(double unixSeconds) const;

 private:
  explicit LocalZone(std::optional<int64_t> fixed) : fixed_(fixed) {}
  std::optional<int64_t> fixed_;
};

// "UTC+8", "UTC+5:30", "UTC-3:30" or "UTC" for an offset in seconds.
std::string offsetName(int64_t offsetSeconds);

// "2026-12-17 10:42:09" (`withDate`, `withSeconds` as asked) of `unixSeconds` in `zone`.
std::string localClockText(double unixSeconds, const LocalZone& zone, bool withDate = true,
                           bool withSeconds = true);

// An instant in local time with UTC beside it: "2026-12-17 10:42:09（UTC+8；02:42:09 UTC）" in
// Chinese, "2026-12-17 10:42:09 (UTC+8; 02:42:09 UTC)" in English; the UTC date is written when
// it differs from the local one. In a zone at UTC itself, "2026-12-17 02:42:09 UTC".
std::string instantText(double unixSeconds, const LocalZone& zone, Language language);

// "chongqing（上传），10 Mbps，10 秒，" and the instant the run began (instantText), or its
// English form. Every form of a run (text, page, pictures, tables) shows this one start.
std::string runLine(const RunAnalysis& a, Language language, const LocalZone& zone);

// The text analysis of one run, headed by `file`: the verdict first, then what the report lacks
// and the confidence, then the figures. Several lines, each ending in a line feed.
std::string formatAnalysis(const std::string& file, const RunAnalysis& a, Language language,
                           const LocalZone& zone);

// Every outcome as one JSON document: {"reports": [...]}, each element either the analysis
// with its verdict texts or {"file": ..., "error": ...}; ends in a line feed.
std::string formatJson(const std::vector<FileOutcome>& outcomes, Language language);

// Escapes text for XML and HTML; keeps line feeds and tabs and drops the other control
// characters, which XML 1.0 does not allow.
std::string xmlEscape(const std::string& text);

// Whether a picture of one run writes out its words (the run, the verdict, the confidence):
// a picture shared alone must, one inside a page that writes them already need not.
enum class SvgWords { kWritten, kLeftToThePage };

// A self-contained SVG picture of one run (no script, no external reference): the run line,
// the verdict and the confidence written out (unless left to the page); RTT of every probe
// against time (idle before the iperf3 start, load after it) with the probes that got no
// answer marked where they were sent; the distribution of idle and load RTT beside it;
// iperf3's per-second throughput in a panel of its own below. Colours follow the grade. A run
// without samples still gets its verdict.
std::string renderSvg(const RunAnalysis& a, Language language, const LocalZone& zone,
                      SvgWords words = SvgWords::kWritten);

}  // namespace vantor::report
