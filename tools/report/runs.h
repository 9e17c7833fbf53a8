// Many runs side by side: one line per run in time order, the spread over the runs of each role
// and target rate, and a picture of the added delay and the received rate over time and
// against the target rate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "render.h"

namespace vantor::report {

// A table of text cells, for the terminal and for the page alike.
struct TextTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> rightAligned;               // per column
  std::vector<std::optional<Grade>> rowGrades;  // per row, for colour
};

// The analysed outcomes in the order the runs began; runs without a valid time follow, in the
// order given.
std::vector<const FileOutcome*> runsInTimeOrder(const std::vector<FileOutcome>& outcomes);

// One row per analysed run in time order: when it began in `zone` (the header names the zone's
// offset, a row in another offset carries its own), role, target and received rate, loss, idle
// median, load median and P95, added delay, grade, confidence, how it ended, file.
TextTable runTable(const std::vector<FileOutcome>& outcomes, Language language,
                   const LocalZone& zone);

// Per role and target rate, over its runs: how many, their grades, and the smallest, median
// and largest added delay and received rate.
TextTable spreadTable(const std::vector<FileOutcome>& outcomes, Language language);

// `table` as aligned text lines, each ending in a line feed.
std::string formatTable(const TextTable& table);

// A self-contained SVG picture of many runs: the added delay (coloured by grade) and the
// received rate of every run over time and, where several target rates were tried, the added
// delay against the target rate, which shows the rate at which the queue starts to build.
// Times are shown in `zone`, with the span in UTC beside them.
std::string renderRunsSvg(const std::vector<FileOutcome>& outcomes, Language language,
                          const LocalZone& zone);

}  // namespace vantor::report
