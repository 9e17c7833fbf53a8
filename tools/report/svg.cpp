// Scales, axes, marks and legends of the SVG pictures.
#include "svg.h"

#include <algorithm>
#include <cmath>

#include "render.h"
#include "text.h"

namespace vantor::report {

// Leaves the root element open, so the caller must append the closing tag. The white background
// comes first because later elements paint over it.
std::string svgOpen(double width, double height) {
  return format(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
             width, height, width, height) +
         format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
}

// The text is escaped here, but `attrs` goes in as it is and must begin with a space, unlike in
// svgLine.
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

// Draws one diagonal, moves up 6 and draws the other. It sets no stroke itself, so an enclosing
// group has to, as in svgLegend.
std::string svgCross(double x, double y) {
  return format("<path d=\"M%.1f,%.1f l6,6 m0,-6 l-6,6\"/>\n", x - 3, y - 3);
}

double niceStep(double top) {
  // Written as a negation so that NaN also takes this way out, along with zero and negative
  // values, before the logarithm.
  if (!(top > 0)) return 1;
  const double raw = top / 5;
  const double magnitude = std::pow(10, std::floor(std::log10(raw)));
  // For a top of 60 the raw step is 12 and the magnitude 10, so 1 * 10 is too small and 20 is
  // returned.
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * magnitude) return m * magnitude;
  }
  return 10 * magnitude;
}

std::vector<double> ticks(double top) {
  std::vector<double> values;
  const double step = niceStep(top);
  // Multiplying by the index avoids the error that repeated addition would build up, and the
  // tolerance keeps a tick that lands on `top`.
  for (int i = 0; i * step <= top * (1 + 1e-9) && i < 50; ++i) values.push_back(i * step);
  return values;
}

std::string tickLabel(double v) { return format("%g", std::round(v * 1000) / 1000); }

std::string cdfPath(std::vector<double> rtts, const Scale& x, const Scale& y) {
  // The list must not be empty, since the path starts at the smallest value. For 10 and 20 it
  // rises to 0.5 at 10, runs level to 20 and rises to 1 there.
  std::sort(rtts.begin(), rtts.end());
  std::string d = format("M%.1f,%.1f", x(rtts.front()), y(0));
  const double n = static_cast<double>(rtts.size());
  for (size_t i = 0; i < rtts.size(); ++i) {
    d += format(" V%.1f", y(static_cast<double>(i) / n));
    d += format(" H%.1f", x(rtts[i]));
    d += format(" V%.1f", y(static_cast<double>(i + 1) / n));
  }
  return d;
}

std::string svgLegend(double x, double baseline, const std::vector<LegendItem>& items) {
  std::string svg;
  const double y = baseline - 4;
  for (const auto& item : items) {
    switch (item.mark) {
      case LegendItem::kDot:
        svg += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", x + 4, y,
                      item.colour);
        break;
      case LegendItem::kSquare:
        svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" fill=\"%s\"/>\n", x,
                      y - 4, item.colour);
        break;
      case LegendItem::kCross:
        svg += format("<g stroke=\"%s\" stroke-width=\"1.5\">", item.colour) + svgCross(x + 4, y) +
               "</g>\n";
        break;
      case LegendItem::kLine:
      case LegendItem::kDashed:
        svg += svgLine(x - 4, y, x + 14, y,
                       format("stroke=\"%s\" stroke-width=\"2\"%s", item.colour,
                              item.mark == LegendItem::kDashed ? " stroke-dasharray=\"5 3\"" : "")
                           .c_str());
        break;
    }
    svg += svgText(x + 18, baseline, item.label);
    // Moves on by the mark's 18, about 7 per display column of the label, and a gap of 24. A label
    // five columns wide advances x by 77.
    x += 18 + 7.0 * static_cast<double>(displayWidth(item.label)) + 24;
  }
  return svg;
}

}  // namespace vantor::report
