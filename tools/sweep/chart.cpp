// The sweep's picture, drawn with the report tool's SVG pieces.
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "report/render.h"
#include "report/report_file.h"
#include "report/svg.h"
#include "report/text.h"

namespace vantor::sweep {
namespace {

using report::format;
using report::Scale;
using report::svgLine;
using report::svgText;

// Turns a sweep's outcome into one SVG string and derives the picture's file name. A first pass
// over the steps finds the extremes that fix the axes; the three panels are then described as data
// and drawn by one loop, with a shared x scale and a y scale for each panel. The value getters
// dereference a step's reading, so steps without one must be skipped before a getter is called.
// Later elements cover earlier ones, so the order within a panel matters: band, grid, limit,
// joining line, dots, frame.
constexpr const char* kGoodColour = "#1f77b4";
constexpr const char* kBadColour = "#d62728";
// This colour and kLimitColour feed the legend; the band and the dashed limits spell the same
// values inside their own attribute strings. Change both places together, or the legend no longer
// matches the panels.
constexpr const char* kKneeColour = "#fdd";
constexpr const char* kLimitColour = "#ff7f0e";

// An axis end beyond `value` (away from 0), on a round step of the range `span`.
double axisEnd(double value, double span) {
  // The step follows from the span and not from the value, so both ends of an axis land on
  // multiples of the same step.
  const double step = report::niceStep(span);
  // Rounds the magnitude up and then restores the sign. With a step of 20, 88 becomes 100 and -28
  // becomes -40; a plain ceil would turn -28 into -20 and leave the value outside the axis. 0
  // stays 0.
  return value < 0 ? -std::ceil(-value / step) * step : std::ceil(value / step) * step;
}

struct Panel {
  const char* title;
  // Pixels grow downwards, so top is the smaller number, while valueTop is the larger value.
  double top;  // panel's upper pixel
  double bottom;
  double valueTop;     // the value at the upper edge
  double valueBottom;  // at the lower edge: 0, or below it for negative values
  // Returns nothing when the report lacks the figure; the step then gets no dot in this panel, and
  // the line joins its neighbours.
  std::function<std::optional<double>(const SweepStep&)> value;
  std::optional<double> limit;  // drawn dashed
  bool diagonal = false;        // the target rate itself, dashed
};

}  // namespace

std::string sweepPageName(const SweepOptions& options) {
  std::string name = reportFileName(options.role, options.maxMbps);
  // Both "-rtt-" and ".json" are five characters long, hence the lengths below. A name without one
  // of them keeps that part unchanged.
  const std::size_t rtt = name.find("-rtt-");
  if (rtt != std::string::npos) name.replace(rtt, 5, "-sweep-");
  if (name.ends_with(".json")) name.replace(name.size() - 5, 5, ".svg");
  return name;
}

std::string renderSweepSvg(const SweepOutcome& outcome, const SweepOptions& o) {
  constexpr double kWidth = 900, kHeight = 760;
  constexpr double kLeft = 80, kRight = 860;
  const SearchRange range{o.minMbps, o.maxMbps, o.resolutionMbps};

  // The axes cover the rates tried and every value drawn, the limits included.
  double rateHigh = 1, delayHigh = o.delayLimitMs, delayLow = 0, receivedHigh = 1;
  double lossHigh = o.lossLimitPercent;
  for (const auto& s : outcome.steps) {
    // Taken before the check for a reading, so the rate of a failed run still widens the x axis.
    rateHigh = std::max(rateHigh, s.mbps);
    if (!s.reading) continue;
    delayHigh = std::max(delayHigh, s.reading->addedDelayMs);
    delayLow = std::min(delayLow, s.reading->addedDelayMs);
    // The target rate counts too, so the dashed target line can reach every step that was read,
    // even when little came through.
    receivedHigh = std::max({receivedHigh, s.mbps, s.reading->receivedMbps.value_or(0)});
    lossHigh = std::max(lossHigh, s.reading->lossPercent.value_or(0));
  }
  const double rateTop = axisEnd(rateHigh * 1.05, rateHigh);
  const Scale x{0, rateTop, kLeft, kRight};
  // One span for both ends of the delay axis: with delays from -25.4 to 80.9 and a limit below
  // that, it is 106.3 * 1.1, about 117.
  const double delaySpan = (delayHigh - delayLow) * 1.1;

  Panel panels[] = {
      {"负载增加的延迟（ms，负载下 RTT 中位数 − 空载中位数）", 110, 290,
       axisEnd(delayHigh * 1.1, delaySpan), axisEnd(delayLow * 1.1, delaySpan),
       [](const SweepStep& s) { return std::optional<double>(s.reading->addedDelayMs); },
       o.delayLimitMs},
      {"收到的码率（Mbps，虚线为目标码率）", 340, 520, axisEnd(receivedHigh * 1.1, receivedHigh), 0,
       [](const SweepStep& s) { return s.reading->receivedMbps; }, std::nullopt, true},
      {"iperf3 丢包（%）", 570, 700, axisEnd(lossHigh * 1.1, lossHigh), 0,
       [](const SweepStep& s) { return s.reading->lossPercent; }, o.lossLimitPercent},
  };

  std::string svg = report::svgOpen(kWidth, kHeight);
  const std::string verdict = verdictText(outcome, range);
  // The verdict can carry the text of a failure, so it is escaped before it is placed in the
  // markup.
  svg += "<title>" + report::xmlEscape(verdict) + "</title>\n";
  const std::string route = o.role == "japan-mac" ? "japan-mac（下载）" : "chongqing（上传）";
  svg += svgText(kLeft, 24,
                 "码率扫描 " + route + "，每次 " + std::to_string(o.duration) + " 秒，" +
                     std::to_string(outcome.steps.size()) + " 次测速",
                 " font-size=\"15\" font-weight=\"bold\"");
  svg += svgText(kLeft, 46, verdict, " font-size=\"14\"");
  svg += svgText(
      kLeft, 66,
      format("过载：增加延迟达到 %g ms 或丢包超过 %g %%", o.delayLimitMs, o.lossLimitPercent),
      " fill=\"#333\"");

  // The knee: the band between the highest good and the lowest bad rate.
  std::optional<double> good, bad;
  for (const auto& s : outcome.steps) {
    if (!s.reading) continue;
    if (s.bad()) {
      bad = bad ? std::min(*bad, s.mbps) : s.mbps;
    } else {
      good = good ? std::max(*good, s.mbps) : s.mbps;
    }
  }

  for (const Panel& p : panels) {
    const Scale y{p.valueBottom, p.valueTop, p.bottom, p.top};
    // Needs a rate on each side. A good rate above a bad one would give the rectangle a negative
    // width, so no band is drawn then.
    if (good && bad && *good < *bad) {
      svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fdd\"/>\n",
                    x(*good), p.top, x(*bad) - x(*good), p.bottom - p.top);
    }
    // Ticks from 0 both ways, on the step of the whole range.
    const double step = report::niceStep(p.valueTop - p.valueBottom);
    // The small margins absorb rounding error: without them a quotient of -1.9999999999 would
    // start at -1 and lose the lowest tick, and the summed steps could overshoot the top one.
    for (double v = std::ceil(p.valueBottom / step - 1e-9) * step; v <= p.valueTop * (1 + 1e-9);
         v += step) {
      // Repeated addition can leave a tiny remainder where 0 is meant. An exact 0 gives a clean
      // label and lets the test for the darker zero line match.
      const double tick = std::abs(v) < step * 1e-6 ? 0 : v;
      svg += svgLine(kLeft, y(tick), kRight, y(tick),
                     tick == 0 && p.valueBottom < 0 ? "stroke=\"#999\"" : "stroke=\"#e5e5e5\"");
      svg += svgText(kLeft - 6, y(tick) + 4, report::tickLabel(tick), " text-anchor=\"end\"");
    }
    for (double v : report::ticks(rateTop)) {
      svg += svgText(x(v), p.bottom + 15, report::tickLabel(v), " text-anchor=\"middle\"");
    }
    svg += svgText(kLeft, p.top - 12, p.title, " font-weight=\"bold\"");
    if (p.limit) {
      svg += svgLine(kLeft, y(*p.limit), kRight, y(*p.limit),
                     "stroke=\"#ff7f0e\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"");
      svg += svgText(kRight - 4, y(*p.limit) - 4, format("阈值 %g", *p.limit),
                     " text-anchor=\"end\" fill=\"#ff7f0e\"");
    }
    if (p.diagonal) {
      // Stops at whichever axis ends first, since the line has equal rate and value: with ends of
      // 10 and 9 it runs to 9.
      const double end = std::min(rateTop, p.valueTop);
      svg += svgLine(x(0), y(0), x(end), y(end),
                     "stroke=\"#7f7f7f\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"");
    }
    // The steps joined in the order of their rate, then each as a dot.
    std::vector<std::pair<double, double>> points;
    for (const auto& s : outcome.steps) {
      if (!s.reading) continue;
      if (auto v = p.value(s))
        points.emplace_back(s.mbps, std::clamp(*v, p.valueBottom, p.valueTop));
    }
    // The steps arrive in the order they were run, such as 8, 6, 7, 7.5; unsorted, the line would
    // double back.
    std::sort(points.begin(), points.end());
    std::string d;
    for (const auto& [r, v] : points)
      d += format("%s%.1f,%.1f", d.empty() ? "M" : " L", x(r), y(v));
    if (!d.empty()) svg += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#999\"/>\n";
    // A second pass, so that the dots lie on top of the joining line.
    for (const auto& s : outcome.steps) {
      if (!s.reading) continue;
      if (auto v = p.value(s)) {
        svg += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"%s\"/>\n", x(s.mbps),
                      y(std::clamp(*v, p.valueBottom, p.valueTop)),
                      s.bad() ? kBadColour : kGoodColour);
      }
    }
    svg += report::svgFrame(kLeft, p.top, kRight, p.bottom);
  }
  svg += svgText((kLeft + kRight) / 2, 736, "目标码率（Mbps）", " text-anchor=\"middle\"");
  svg += report::svgLegend(kLeft, kHeight - 8,
                           {{report::LegendItem::kDot, kGoodColour, "正常"},
                            {report::LegendItem::kDot, kBadColour, "过载"},
                            {report::LegendItem::kSquare, kKneeColour, "拐点所在区间"},
                            {report::LegendItem::kDashed, kLimitColour, "阈值"}});
  return svg + "</svg>\n";
}

}  // namespace vantor::sweep
