// Tables and the picture of many runs.
#include "runs.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "svg.h"
#include "text.h"
#include "verdict.h"

namespace vantor::report {
namespace {

// Nearest-rank median of `values` (not empty).
double medianOf(std::vector<double> values) {
  // The by-value parameter is sorted, so the caller's order is untouched. For four values the
  // index is 5 / 2 - 1 = 1, the lower of the two middle ones, and for five it is 2. With no values
  // the index would wrap below zero, so callers pass at least one.
  std::sort(values.begin(), values.end());
  return values[(values.size() + 1) / 2 - 1];
}

// Gives smallest, median and largest as one cell, each through the same `pattern`. The early
// return for an empty list also keeps medianOf within its precondition.
std::string spreadText(const std::vector<double>& values, const char* pattern) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return numberText(pattern, *low) + " / " + numberText(pattern, medianOf(values)) + " / " +
         numberText(pattern, *high);
}

// Ticks of an axis from `low` to `high`, about five of them.
std::vector<double> ticksBetween(double low, double high) {
  // A range from -20 to 40 spans 60, for which niceStep gives 20, so the ticks are -20, 0, 20 and
  // 40.
  const double step = niceStep(high - low);
  std::vector<double> values;
  // Starts at the first multiple of the step inside the range. The small tolerance keeps a last
  // tick that rounding has pushed just past `high`, and the cap of 50 bounds the loop.
  for (double v = std::ceil(low / step) * step; v <= high + 1e-9 && values.size() < 50; v += step) {
    // Repeated addition can leave a tiny remainder where zero belongs. An exact 0 lets delayPanel
    // find its zero line with `v == 0`.
    values.push_back(std::abs(v) < step * 1e-9 ? 0 : v);
  }
  return values;
}

// A mark of a run: a circle for an upload, a square for a download.
std::string runMark(double x, double y, const std::string& direction, const char* colour,
                    bool hollow = false) {
  // A hollow mark is filled white rather than left transparent, so it covers the grid lines
  // beneath it.
  const std::string paint =
      hollow ? format("fill=\"white\" stroke=\"%s\" stroke-width=\"1.5\"", colour)
             : format("fill=\"%s\"", colour);
  // A rect is placed by its corner, so 4 is taken off both coordinates to centre the 8 by 8 square
  // on the point. Any direction other than "download" falls through to the circle.
  if (direction == "download") {
    return format("<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" %s/>\n", x - 4, y - 4,
                  paint.c_str());
  }
  return format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" %s/>\n", x, y, paint.c_str());
}

}  // namespace

// The result points into `outcomes`, so that vector must outlive the pointers and must not be
// resized while they are in use.
std::vector<const FileOutcome*> runsInTimeOrder(const std::vector<FileOutcome>& outcomes) {
  std::vector<const FileOutcome*> runs;
  for (const auto& o : outcomes) {
    if (o.analysis) runs.push_back(&o);
  }
  // Two runs without a time compare as equal, and the stable sort then leaves them in input order.
  // A timed run goes before an untimed one, which keeps the ordering consistent when both kinds
  // are mixed.
  std::stable_sort(runs.begin(), runs.end(), [](const FileOutcome* x, const FileOutcome* y) {
    const auto& a = x->analysis->beganAt;
    const auto& b = y->analysis->beganAt;
    if (a && b) return *a < *b;
    return a.has_value() && !b.has_value();
  });
  return runs;
}

TextTable runTable(const std::vector<FileOutcome>& outcomes, Language language,
                   const LocalZone& zone) {
  const auto runs = runsInTimeOrder(outcomes);
  // The zone's offset when the first run began names the column.
  int64_t offset = 0;
  // Timed runs come first in `runs`, so this settles on the earliest one. If no run has a time,
  // the offset stays 0.
  for (const FileOutcome* o : runs) {
    if (o->analysis->beganAt) {
      offset = zone.offsetAt(*o->analysis->beganAt);
      break;
    }
  }
  TextTable t;
  if (language == Language::kChinese) {
    t.header = {"时间（" + offsetName(offset) + "）",
                "角色",
                "目标 Mbps",
                "收到 Mbps",
                "丢包 %",
                "空载中位数 ms",
                "负载中位数 ms",
                "负载 P95 ms",
                "增加 ms",
                "等级",
                "可信度",
                "状态",
                "文件"};
  } else {
    t.header = {"time (" + offsetName(offset) + ")",
                "role",
                "target Mbps",
                "received Mbps",
                "loss %",
                "idle median ms",
                "load median ms",
                "load P95 ms",
                "added ms",
                "grade",
                "confidence",
                "state",
                "file"};
  }
  // One entry per column. The headers in both languages, these flags and the cells pushed below
  // must keep the same 13 positions, so a new column has to be added in each place.
  t.rightAligned = {false, false, true,  true,  true,  true, true,
                    true,  true,  false, false, false, false};
  for (const FileOutcome* o : runs) {
    const RunAnalysis& a = *o->analysis;
    std::string began = "-";
    if (a.beganAt) {
      began = localClockText(*a.beganAt, zone);
      // The offset can differ between runs of one zone, for example across a daylight saving
      // change. Such a row names its own offset because the header's would misstate it.
      if (const int64_t own = zone.offsetAt(*a.beganAt); own != offset) {
        began += " " + offsetName(own);
      }
    }
    std::string confidence = "-";
    // A run with neither a grade nor a doubt keeps "-", since there is nothing to be confident
    // about. A run with doubts but no grade still gets a confidence.
    if (a.grade || !a.doubts.empty()) {
      confidence = a.confident() ? inLanguage(language, "正常", "normal")
                                 : inLanguage(language, "低", "low");
    }
    t.rows.push_back({
        began,
        a.nodeId,
        optionalText(a.targetMbps, "%g"),
        optionalText(a.receivedMbps, "%.2f"),
        optionalText(a.lossPercent, "%.2f"),
        a.idle ? format("%.2f", a.idle->medianMs) : "-",
        a.load ? format("%.2f", a.load->medianMs) : "-",
        a.load ? format("%.2f", a.load->p95Ms) : "-",
        optionalText(a.addedMedianMs, "%+.1f"),
        a.grade ? std::string(gradeLetter(*a.grade)) : "-",
        confidence,
        std::string(kindLabel(a.kind, language)),
        o->file,
    });
    // Pushed once per row, also when the grade is empty, so that `rowGrades` stays parallel to
    // `rows`.
    t.rowGrades.push_back(a.grade);
  }
  return t;
}

// Collects the runs by role and rate in a sorted map, then reduces each group to one row. The
// map's order is the row order, so no separate sort is needed.
TextTable spreadTable(const std::vector<FileOutcome>& outcomes, Language language) {
  struct Group {
    std::vector<const RunAnalysis*> runs;
  };
  // Role, then target rate (runs without one last).
  std::map<std::pair<std::string, double>, Group> groups;
  for (const auto& o : outcomes) {
    if (!o.analysis) continue;
    const RunAnalysis& a = *o.analysis;
    // 1e300 stands for a missing target and sorts after real rates of the same role. It is turned
    // back into "-" when the row is written, so both places must use the same value. Rates group
    // by exact equality of the doubles.
    groups[{a.nodeId, a.targetMbps.value_or(1e300)}].runs.push_back(&a);
  }
  TextTable t;
  if (language == Language::kChinese) {
    t.header = {"角色",
                "目标 Mbps",
                "次数",
                "等级",
                "增加 ms 最小 / 中位数 / 最大",
                "收到 Mbps 最小 / 中位数 / 最大"};
  } else {
    t.header = {"role",
                "target Mbps",
                "runs",
                "grades",
                "added ms min / median / max",
                "received Mbps min / median / max"};
  }
  t.rightAligned = {false, true, true, false, true, true};
  for (const auto& [key, group] : groups) {
    std::vector<double> added, received;
    std::map<Grade, int> grades;
    int ungraded = 0;
    for (const RunAnalysis* a : group.runs) {
      // A graded run is taken to have an added delay, which is read here without a check. Ungraded
      // runs are only counted, so they don't affect the delay spread.
      if (a->grade) {
        added.push_back(*a->addedMedianMs);
        ++grades[*a->grade];
      } else {
        ++ungraded;
      }
      // Ungraded runs count here too, so the two spreads of a row may cover different runs: of
      // three runs with one ungraded, the delay spread covers two and the rate spread up to three.
      if (a->receivedMbps) received.push_back(*a->receivedMbps);
    }
    // Appended piece by piece: GCC 12 at -O3 takes `"" + std::string(...)` for an overlapping
    // copy and warns (-Wrestrict).
    std::string gradeText;
    // Separates entries with a space, but only once there is text before them. One ungraded run
    // adds "-×1".
    const auto addCount = [&gradeText](std::string_view letter, int n) {
      if (!gradeText.empty()) gradeText += ' ';
      gradeText.append(letter);
      gradeText += "×";
      gradeText += std::to_string(n);
    };
    // The map yields the grades in enum order, and the ungraded count goes last.
    for (const auto& [grade, n] : grades) addCount(gradeLetter(grade), n);
    if (ungraded > 0) addCount("-", ungraded);
    t.rows.push_back({key.first, key.second == 1e300 ? "-" : format("%g", key.second),
                      std::to_string(group.runs.size()), gradeText, spreadText(added, "%+.1f"),
                      spreadText(received, "%.2f")});
    std::optional<Grade> worst;
    // The last key is the greatest enum value, so this relies on Grade being declared from best to
    // worst. A group without any grade leaves the row's colour empty.
    if (!grades.empty()) worst = grades.rbegin()->first;
    t.rowGrades.push_back(worst);
  }
  return t;
}

std::string formatTable(const TextTable& table) {
  std::vector<std::vector<std::string>> rows;
  // The header goes in as an ordinary first row, so that it is aligned together with the cells.
  // The row grades play no part in the text form.
  rows.push_back(table.header);
  rows.insert(rows.end(), table.rows.begin(), table.rows.end());
  return alignedTable(rows, table.rightAligned);
}

std::string renderRunsSvg(const std::vector<FileOutcome>& outcomes, Language language,
                          const LocalZone& zone) {
  constexpr double kWidth = 1000, kLeft = 80, kRight = 960;
  constexpr double kDelayHeight = 200, kRateHeight = 140, kGap = 70;
  const bool zh = language == Language::kChinese;
  const auto runs = runsInTimeOrder(outcomes);

  // Both lists are filled from `runs` and so keep its time order. A run can be in both, in one or
  // in neither.
  std::vector<const RunAnalysis*> timed, graded;
  std::vector<double> targets;
  // These starting values are the least ranges shown: 0 to 10 ms and 0 to 1 Mbps before rounding.
  // They keep the scales from collapsing to a zero span when there are no runs or only tiny
  // values.
  double delayLow = 0, delayHigh = 10, rateHigh = 1;
  for (const FileOutcome* o : runs) {
    const RunAnalysis& a = *o->analysis;
    if (a.beganAt) timed.push_back(&a);
    if (a.grade) {
      graded.push_back(&a);
      delayLow = std::min(delayLow, *a.addedMedianMs);
      delayHigh = std::max(delayHigh, *a.addedMedianMs);
      // Collects the distinct targets of graded runs only, because the panel of delay against rate
      // has nothing to draw for the others. Two different targets are enough to add that panel.
      if (a.targetMbps &&
          std::find(targets.begin(), targets.end(), *a.targetMbps) == targets.end()) {
        targets.push_back(*a.targetMbps);
      }
    }
    rateHigh = std::max({rateHigh, a.targetMbps.value_or(0), a.receivedMbps.value_or(0)});
  }
  const bool byRate = targets.size() >= 2;
  // Widens the range a little and rounds it outwards to whole steps, so marks stay off the frame.
  // For delays from 0 to 42 the step is niceStep(46.2) = 10 and the top is ceil(44.1 / 10) * 10 =
  // 50. With a lowest delay of -3 the bottom becomes -10. Zero stays on the axis either way.
  const double delayStep = niceStep((delayHigh - delayLow) * 1.1);
  delayHigh = std::ceil(delayHigh * 1.05 / delayStep) * delayStep;
  delayLow = delayLow < 0 ? std::floor(delayLow * 1.05 / delayStep) * delayStep : 0;
  // The same rounding for rates: a highest rate of 8 gives a step of 2 and an axis up to 10.
  const double rateStep = niceStep(rateHigh * 1.1);
  rateHigh = std::ceil(rateHigh * 1.05 / rateStep) * rateStep;

  double timeLow = 0, timeHigh = 1;
  if (!timed.empty()) {
    timeLow = timeHigh = *timed.front()->beganAt;
    for (const RunAnalysis* a : timed) {
      timeLow = std::min(timeLow, *a->beganAt);
      timeHigh = std::max(timeHigh, *a->beganAt);
    }
  }
  // At least a minute is shown, so a single run doesn't make an axis of no length. One run at time
  // t gets a span of 60 and a pad of 2.4, hence an axis from t - 32.4 to t + 32.4.
  const double span = std::max(timeHigh - timeLow, 60.0);
  const double pad = span * 0.04;
  const double mid = (timeLow + timeHigh) / 2;
  timeLow = std::min(timeLow, mid - span / 2) - pad;
  timeHigh = std::max(timeHigh, mid + span / 2) + pad;
  // The axes count in local time, in the zone's offset at the start of the span.
  const auto offset = static_cast<double>(zone.offsetAt(timeLow));
  // Compares local day numbers at the padded ends of the axis, not at the first and last run. It
  // decides the form of the tick labels in timeAxis.
  const bool oneDay =
      std::floor((timeLow + offset) / 86400) == std::floor((timeHigh + offset) / 86400);

  // The panels are stacked from top to bottom, each placed from the one before. This puts the
  // delay panel at 84 to 284, the rate panel at 354 to 494 and the optional third at 564 to 764.
  const double delayTop = 84;
  const double delayBottom = delayTop + kDelayHeight;
  const double rateTop = delayBottom + kGap;
  const double rateBottom = rateTop + kRateHeight;
  const double kneeTop = rateBottom + kGap;
  const double kneeBottom = kneeTop + kDelayHeight;
  // The last 74 units hold the tick labels, the axis caption at 34 below the panel and the legend
  // at 62 below it. The height is 838 with the third panel and 568 without.
  const double height = (byRate ? kneeBottom : rateBottom) + 74;

  const Scale tx{timeLow, timeHigh, kLeft, kRight};
  std::string svg = svgOpen(kWidth, height);
  const std::string title =
      zh ? format("%zu 次测试：负载下增加的延迟（负载中位数减空载中位数）和收到的码率", runs.size())
         : format(
               "%zu runs: the delay added under load (load median minus idle median) and the "
               "received rate",
               runs.size());
  svg += "<title>" + xmlEscape(title) + "</title>\n";
  svg += svgText(kLeft, 26, title, " font-size=\"16\" font-weight=\"bold\"");
  std::string subtitle;
  if (!timed.empty()) {
    // Front and back are the first and last start because `timed` is in time order.
    const double first = *timed.front()->beganAt, last = *timed.back()->beganAt;
    const LocalZone utc = LocalZone::fixed(0);
    const bool utcOneDay = std::floor(first / 86400) == std::floor(last / 86400);
    const std::string utcSpan = localClockText(first, utc, true, false) + " – " +
                                localClockText(last, utc, !utcOneDay, false) + " UTC";
    // When the zone is at UTC at both ends, the local span would say the same thing twice, so only
    // the UTC one is written.
    if (zone.offsetAt(first) == 0 && zone.offsetAt(last) == 0) {
      subtitle = utcSpan;
    } else {
      // Two clock texts that agree in their first ten characters count as the same local day, and
      // the second is then written in its shorter form. This is judged apart from the UTC day,
      // since the two can change at different moments.
      const bool localOneDay = localClockText(first, zone, true, false).substr(0, 10) ==
                               localClockText(last, zone, true, false).substr(0, 10);
      subtitle = localClockText(first, zone, true, false) + " – " +
                 localClockText(last, zone, !localOneDay, false) + (zh ? "（" : " (") +
                 offsetName(zone.offsetAt(first)) + (zh ? "；" : "; ") + utcSpan +
                 (zh ? "）" : ")");
    }
  }
  // `graded` is a subset of `runs`, so the unsigned subtraction can't wrap.
  if (const size_t ungraded = runs.size() - graded.size(); ungraded > 0) {
    subtitle += (subtitle.empty() ? ""
                 : zh             ? "；"
                                  : "; ") +
                format(zh ? "其中 %zu 次没有评级（没有完成或没有 RTT），只画出收到的码率"
                          : "%zu of them without a grade (incomplete or without RTT): only their "
                            "received rate is drawn",
                       ungraded);
  }
  svg += svgText(kLeft, 46, subtitle, " fill=\"#333\"");

  // The grade bands behind a delay axis, each with its letter at the right.
  auto delayPanel = [&](double top, double bottom, double left, double right, const char* label) {
    // SVG's y grows downwards, so the low value maps to `bottom` and the high one to `top`. The
    // scale is returned so that the caller places its marks on the same axis as the bands.
    const Scale y{delayLow, delayHigh, bottom, top};
    // The bands touch without gaps, and the outer limits are far beyond any plausible delay so
    // that the first and last are open-ended. These limits must agree with those by which runs are
    // graded, or marks would sit in a band of another colour.
    static const struct {
      Grade grade;
      double low, high;
    } kBands[] = {{Grade::kAPlus, -1e9, 5}, {Grade::kA, 5, 30},    {Grade::kB, 30, 60},
                  {Grade::kC, 60, 200},     {Grade::kD, 200, 400}, {Grade::kF, 400, 1e9}};
    for (const auto& band : kBands) {
      // Clips each band to the axis. On an axis from 0 to 50, the B band shrinks to 30 to 50, and
      // the C band starts at 60, above its clipped end, and is skipped.
      const double low = std::max(band.low, delayLow), high = std::min(band.high, delayHigh);
      if (high <= low) continue;
      svg += format(
          "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" "
          "fill-opacity=\"0.09\"/>\n",
          left, y(high), right - left, y(low) - y(high), gradeColour(band.grade));
      // A letter needs about 12 units of height. In a panel of 200 the 5 ms band is 20 high on an
      // axis of 50 ms and gets its letter, but only 10 high on one of 100 ms and goes without.
      if (y(low) - y(high) >= 12) {
        svg += svgText(
            right - 4, (y(low) + y(high)) / 2 + 4, std::string(gradeLetter(band.grade)),
            format(" text-anchor=\"end\" fill=\"%s\" font-weight=\"bold\"", gradeColour(band.grade))
                .c_str());
      }
    }
    for (double v : ticksBetween(delayLow, delayHigh)) {
      svg += svgLine(left, y(v), right, y(v), v == 0 ? "stroke=\"#999\"" : "stroke=\"#e5e5e5\"");
      svg += svgText(left - 6, y(v) + 4, tickLabel(v), " text-anchor=\"end\"");
    }
    svg += svgFrame(left, top, right, bottom);
    svg += svgText(left, top - 8, label, " fill=\"#333\"");
    return y;
  };
  auto timeAxis = [&](double bottom) {
    static const double kSteps[] = {10,   30,   60,    120,   300,   600,   900,    1800,
                                    3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};
    // The longest step is the fallback if none keeps the axis to seven intervals. Otherwise the
    // first that fits wins: runs an hour apart give a padded span of 3888 s, which is too long for
    // 300 s steps but takes 600 s ones at 6.48 intervals.
    double step = kSteps[std::size(kSteps) - 1];
    for (double s : kSteps) {
      if ((timeHigh - timeLow) / s <= 7) {
        step = s;
        break;
      }
    }
    // Rounds up in local time and then goes back to UTC seconds, so the ticks fall on round local
    // times. Without the offset, daily ticks would fall on UTC midnight instead.
    for (double t = std::ceil((timeLow + offset) / step) * step - offset; t <= timeHigh;
         t += step) {
      svg += svgLine(tx(t), bottom, tx(t), bottom + 4, "stroke=\"#333\"");
      svg += svgText(tx(t), bottom + 16, localClockText(t, zone, !oneDay, step < 60),
                     " text-anchor=\"middle\"");
    }
    const std::string zoneName = offsetName(static_cast<int64_t>(offset));
    svg += svgText((kLeft + kRight) / 2, bottom + 34,
                   (zh ? "时间（" + zoneName + "）" : "time (" + zoneName + ")"),
                   " text-anchor=\"middle\"");
  };

  // Added delay over time.
  const Scale dy = delayPanel(delayTop, delayBottom, kLeft, kRight,
                              inLanguage(language, "负载下增加的延迟（ms），颜色为等级",
                                         "added delay under load (ms), coloured by grade"));
  timeAxis(delayBottom);
  svg += "<g class=\"delay-over-time\">\n";
  for (const RunAnalysis* a : graded) {
    // A graded run without a time has no place on this axis, but it can still appear in the panel
    // against the target rate.
    if (!a->beganAt) continue;
    svg += runMark(tx(*a->beganAt), dy(*a->addedMedianMs), a->direction, gradeColour(a->grade));
  }
  svg += "</g>\n";

  // Received rate over time, with the target as a hollow mark.
  const Scale ry{0, rateHigh, rateBottom, rateTop};
  for (double v : ticks(rateHigh)) {
    svg += svgLine(kLeft, ry(v), kRight, ry(v), "stroke=\"#e5e5e5\"");
    svg += svgText(kLeft - 6, ry(v) + 4, tickLabel(v), " text-anchor=\"end\"");
  }
  svg += svgFrame(kLeft, rateTop, kRight, rateBottom);
  svg += svgText(kLeft, rateTop - 8,
                 inLanguage(language, "收到的码率（Mbps，实心），目标码率（空心）",
                            "received rate (Mbps, filled) and target rate (hollow)"),
                 " fill=\"#333\"");
  timeAxis(rateBottom);
  svg += "<g class=\"rate-over-time\">\n";
  // Goes over `timed` rather than `graded`, so runs without a grade still show their rates.
  for (const RunAnalysis* a : timed) {
    const double x = tx(*a->beganAt);
    // The target is drawn first so that the filled received mark lies on top where the two meet.
    if (a->targetMbps) svg += runMark(x, ry(*a->targetMbps), a->direction, "#999", true);
    if (a->receivedMbps) {
      svg += runMark(x, ry(*a->receivedMbps), a->direction, gradeColour(a->grade));
    }
  }
  svg += "</g>\n";

  // Added delay against the target rate, the median of each role and rate joined by a line.
  if (byRate) {
    // Not empty here, since `byRate` requires two targets. A highest target of 20 gives a step of
    // 5 and an axis that ends at 25.
    const double maxTarget = *std::max_element(targets.begin(), targets.end());
    const double step = niceStep(maxTarget * 1.1);
    const double rateEnd = std::ceil(maxTarget * 1.05 / step) * step;
    const Scale kx{0, rateEnd, kLeft, kRight};
    const Scale ky = delayPanel(kneeTop, kneeBottom, kLeft, kRight,
                                inLanguage(language, "负载下增加的延迟（ms）与目标码率",
                                           "added delay under load (ms) against the target rate"));
    for (double v : ticks(rateEnd)) {
      svg += svgText(kx(v), kneeBottom + 16, tickLabel(v), " text-anchor=\"middle\"");
    }
    svg += svgText((kLeft + kRight) / 2, kneeBottom + 34,
                   inLanguage(language, "目标码率（Mbps）", "target rate (Mbps)"),
                   " text-anchor=\"middle\"");
    // The inner map sorts by rate, so each line runs from left to right. Each list holds at least
    // one delay, as medianOf requires; delays of 4, 6 and 30 at one rate put the line's point at
    // 6.
    std::map<std::string, std::map<double, std::vector<double>>> byRole;
    for (const RunAnalysis* a : graded) {
      if (a->targetMbps) byRole[a->direction][*a->targetMbps].push_back(*a->addedMedianMs);
    }
    for (const auto& [direction, points] : byRole) {
      std::string d;
      for (const auto& [rate, added] : points) {
        d += format("%s%.1f,%.1f", d.empty() ? "M" : " L", kx(rate), ky(medianOf(added)));
      }
      svg += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#888\" stroke-width=\"1.2\"" +
             (direction == "download" ? " stroke-dasharray=\"5 3\"" : "") + "/>\n";
    }
    svg += "<g class=\"delay-by-rate\">\n";
    // The single runs are drawn after the lines, so their marks stay visible on top and show the
    // scatter around each median.
    for (const RunAnalysis* a : graded) {
      if (a->targetMbps) {
        svg +=
            runMark(kx(*a->targetMbps), ky(*a->addedMedianMs), a->direction, gradeColour(a->grade));
      }
    }
    svg += "</g>\n";
  }

  // Shape tells the direction and colour tells the grade, so the two shape entries use a neutral
  // grey and the grade entries follow as coloured squares.
  std::vector<LegendItem> legend = {
      {LegendItem::kDot, "#555", inLanguage(language, "上传（chongqing）", "upload (chongqing)")},
      {LegendItem::kSquare, "#555",
       inLanguage(language, "下载（japan-mac）", "download (japan-mac)")},
  };
  for (Grade g : {Grade::kAPlus, Grade::kA, Grade::kB, Grade::kC, Grade::kD, Grade::kF}) {
    legend.push_back({LegendItem::kSquare, gradeColour(g), std::string(gradeLetter(g))});
  }
  svg += svgLegend(kLeft, height - 12, legend);
  return svg + "</svg>\n";
}

}  // namespace vantor::report
