// Scales, axes and marks of the SVG pictures.
#include "svg.h"

#include <cmath>
#include <cstdio>

#include "render.h"

namespace vantor::report {
namespace {

template <class... Args>
std::string format(const char* pattern, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace

std::string svgOpen(double width, double height) {
  return format(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
             width, height, width, height) +
         format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
}

std::string svgText(double x, double y, const std::string& text, const char* attrs) {
  return format("<text x=\"%.1f\" y=\"%.1f\"%s>", x, y, attrs) + xmlEscape(text) + "</text>\n";
}

std::string svgLine(double x1, double y1, double x2, double y2, const char* attrs) {
  return format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x1, y1, x2, y2,
                attrs);
}

std::string svgFrame(double left, double top, double right, double bottom) {
  return format(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      left, top, right - left, bottom - top);
}

double niceStep(double top) {
  if (!(top > 0)) return 1;
  const double raw = top / 5;
  const double magnitude = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * magnitude) return m * magnitude;
  }
  return 10 * magnitude;
}

std::vector<double> ticks(double top) {
  std::vector<double> values;
  const double step = niceStep(top);
  for (int i = 0; i * step <= top * (1 + 1e-9) && i < 50; ++i) values.push_back(i * step);
  return values;
}

std::string tickLabel(double v) { return format("%g", std::round(v * 1000) / 1000); }

}  // namespace vantor::report
