// Drawing helpers shared by the pictures of one run and of many runs: scales, axes, marks and
// the legend, each as SVG text.
#pragma once

#include <string>
#include <vector>

namespace vantor::report {

inline constexpr const char* kIdleColour = "#1f77b4";
inline constexpr const char* kLoadColour = "#d62728";
inline constexpr const char* kRateColour = "#555555";
inline constexpr const char* kLostColour = "#8b0000";

// Maps a value range linearly onto a pixel range.
struct Scale {
  double from0, from1, to0, to1;
  double operator()(double v) const {
    if (from1 == from0) return (to0 + to1) / 2;
    return to0 + (v - from0) / (from1 - from0) * (to1 - to0);
  }
};

// The opening tag of a picture `width` × `height` on a white ground.
std::string svgOpen(double width, double height);
// `text` escaped, at (x, y), with extra attributes (each starting with a space).
std::string svgText(double x, double y, const std::string& text, const char* attrs = "");
std::string svgLine(double x1, double y1, double x2, double y2, const char* attrs);
// The frame of a panel.
std::string svgFrame(double left, double top, double right, double bottom);
// A small cross centred at (x, y), drawn with the stroke of its group.
std::string svgCross(double x, double y);

// A round step for an axis from 0 to `top` with about five ticks.
double niceStep(double top);
// The tick values of an axis from 0 to `top`.
std::vector<double> ticks(double top);
std::string tickLabel(double v);

// The empirical distribution of `rtts` (not empty) as a step path.
std::string cdfPath(std::vector<double> rtts, const Scale& x, const Scale& y);

struct LegendItem {
  enum Mark { kDot, kSquare, kCross, kLine, kDashed } mark;
  const char* colour;
  std::string label;
};

// The items in a row from (x, baseline).
std::string svgLegend(double x, double baseline, const std::vector<LegendItem>& items);

}  // namespace vantor::report
