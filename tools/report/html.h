// One page to open: the verdicts, the tables and the pictures of every run in one HTML file.
#pragma once

#include <string>
#include <vector>

#include "render.h"

namespace vantor::report {

// A self-contained HTML page (UTF-8): inline styles and inline SVG only, no script, no
// external reference, and a content security policy that forbids loading anything, so that it
// opens alike with scripts disabled and without a network. It holds the run table, the spread
// per role and rate and the many-run picture when there are several runs, then each run's
// verdict, figures and picture in time order, and the files that are not reports with why.
// Each run's words appear once, above its picture; times are shown in `zone` beside UTC. Wide
// tables scroll inside their own box, so the page itself fits a window 1280 pixels wide.
std::string renderHtml(const std::vector<FileOutcome>& outcomes, Language language,
                       const LocalZone& zone);

}  // namespace vantor::report
