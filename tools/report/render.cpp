// Text, JSON and SVG forms of a run's analysis.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "svg.h"

namespace vantor::report {
namespace {

template <class... Args>
std::string format(const char* pattern, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

std::string optionalNumber(const std::optional<double>& v, const char* pattern) {
  return v ? format(pattern, *v) : std::string("-");
}

std::string signedMs(double v) { return format("%+.1f ms", v); }

// "2026-12-17T02:42:12.981332228Z" as "2026-12-17 02:42:12 UTC"; other text unchanged.
std::string readableInstant(const std::string& instant) {
  if (!parseUtcInstant(instant)) return instant;
  return instant.substr(0, 10) + " " + instant.substr(11, 8) + " UTC";
}

std::string roleLine(const RunAnalysis& a) {
  std::string line = a.nodeId + " (" + a.direction + ")";
  if (a.targetMbps) line += format(" at %g Mbps", *a.targetMbps);
  if (a.durationSeconds) line += format(" for %lld s", static_cast<long long>(*a.durationSeconds));
  if (!a.startedAt.empty()) line += ", " + readableInstant(a.startedAt);
  return line;
}

std::string statsLine(const char* label, const RttStats& s) {
  return format("  %-9s min %.2f  median %.2f  P95 %.2f  max %.2f ms  (%lld samples)\n", label,
                s.minMs, s.medianMs, s.p95Ms, s.maxMs, static_cast<long long>(s.samples));
}

}  // namespace

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

namespace {

nlohmann::ordered_json optionalJson(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json statsJson(const RttStats& s) {
  return {{"minMs", s.minMs},
          {"medianMs", s.medianMs},
          {"p95Ms", s.p95Ms},
          {"maxMs", s.maxMs},
          {"samples", s.samples}};
}

nlohmann::ordered_json analysisJson(const std::string& file, const RunAnalysis& a) {
  nlohmann::ordered_json intervals = nlohmann::ordered_json::array();
  for (const auto& row : a.intervals) {
    intervals.push_back({{"startSeconds", row.startSeconds},
                         {"endSeconds", row.endSeconds},
                         {"sentMbps", optionalJson(row.sentMbps)},
                         {"receivedMbps", optionalJson(row.receivedMbps)},
                         {"lossPercent", optionalJson(row.lossPercent)},
                         {"jitterMs", optionalJson(row.jitterMs)},
                         {"rttSamples", row.rttSamples},
                         {"rttMedianMs", optionalJson(row.rttMedianMs)},
                         {"rttMaxMs", optionalJson(row.rttMaxMs)}});
  }
  return {{"file", file},
          {"nodeId", a.nodeId},
          {"direction", a.direction},
          {"startedAt", a.startedAt},
          {"targetMbps", optionalJson(a.targetMbps)},
          {"durationSeconds", a.durationSeconds ? nlohmann::ordered_json(*a.durationSeconds)
                                                : nlohmann::ordered_json(nullptr)},
          {"idleRtt", statsJson(a.idle)},
          {"loadRtt", statsJson(a.load)},
          {"addedDelayMedianMs", a.addedMedianMs},
          {"addedDelayP95Ms", a.addedP95Ms},
          {"responsivenessRpm", a.loadRpm},
          {"idleResponsivenessRpm", a.idleRpm},
          {"idleProbeLossPercent", optionalJson(a.idleProbeLossPercent)},
          {"loadProbeLossPercent", optionalJson(a.loadProbeLossPercent)},
          {"confidence", a.lowConfidenceReasons.empty() ? "normal" : "low"},
          {"lowConfidenceReasons", a.lowConfidenceReasons},
          {"probeSharePercent", optionalJson(a.probeSharePercent)},
          {"probeShareWarning", a.probeShareWarning},
          {"sentMbps", optionalJson(a.sentMbps)},
          {"achievedMbps", optionalJson(a.achievedMbps)},
          {"lossPercent", optionalJson(a.lossPercent)},
          {"jitterMs", optionalJson(a.jitterMs)},
          {"receiverSide", a.receiverSource},
          {"standingQueueKB", optionalJson(a.standingQueueKB)},
          {"intervals", intervals}};
}

// The empirical distribution of `rtts` as a step path in the CDF panel.
std::string cdfPath(std::vector<double> rtts, const Scale& x, const Scale& y) {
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

constexpr const char* kIdleColour = "#1f77b4";
constexpr const char* kLoadColour = "#d62728";
constexpr const char* kRateColour = "#7f7f7f";

}  // namespace

std::string formatAnalysis(const std::string& file, const RunAnalysis& a) {
  std::string out = file + "\n";
  out += "  run       " + roleLine(a) + "\n";
  out += statsLine("idle RTT", a.idle);
  out += statsLine("load RTT", a.load);
  out += "  added delay under load: median " + signedMs(a.addedMedianMs) + ", P95 " +
         signedMs(a.addedP95Ms) + " (over the idle median)\n";
  out += format("  responsiveness: %.0f round trips per minute under load (%.0f idle)\n", a.loadRpm,
                a.idleRpm);
  if (a.lowConfidenceReasons.empty()) {
    out += "  verdict: normal confidence\n";
  } else {
    out += "  verdict: low confidence (";
    for (size_t i = 0; i < a.lowConfidenceReasons.size(); ++i) {
      out += (i == 0 ? "" : "; ") + a.lowConfidenceReasons[i];
    }
    out += ")\n";
  }
  if (a.probeSharePercent) {
    out += format("  probe traffic: %.3f Mbps, %.2f %% of the target rate",
                  kProbeBitsPerSecond / 1e6, *a.probeSharePercent);
    if (a.probeShareWarning) {
      out += " - warning: above 5 %, the probes themselves load the link";
    }
    out += "\n";
  }
  out += "  iperf3: sent " + optionalNumber(a.sentMbps, "%.2f") + " Mbps, received " +
         optionalNumber(a.achievedMbps, "%.2f") + " Mbps, loss " +
         optionalNumber(a.lossPercent, "%.2f") + " %, jitter " +
         optionalNumber(a.jitterMs, "%.3f") + " ms\n";
  if (a.standingQueueKB) {
    out += format("  standing queue: about %.0f KB (%.1f ms added at %.2f Mbps)\n",
                  *a.standingQueueKB, a.addedMedianMs, *a.achievedMbps);
  }
  if (!a.intervals.empty()) {
    out += "  per second (receiver side from " + a.receiverSource + "):\n";
    out +=
        "    seconds       sent Mbps  recv Mbps  loss %  jitter ms  probes  RTT median  RTT max\n";
    for (const auto& row : a.intervals) {
      out += format("    %5.2f-%-6.2f  %9s  %9s  %6s  %9s  %6lld  %10s  %7s\n", row.startSeconds,
                    row.endSeconds, optionalNumber(row.sentMbps, "%.2f").c_str(),
                    optionalNumber(row.receivedMbps, "%.2f").c_str(),
                    optionalNumber(row.lossPercent, "%.1f").c_str(),
                    optionalNumber(row.jitterMs, "%.3f").c_str(),
                    static_cast<long long>(row.rttSamples),
                    optionalNumber(row.rttMedianMs, "%.2f").c_str(),
                    optionalNumber(row.rttMaxMs, "%.2f").c_str());
    }
  }
  return out;
}

std::string formatComparison(const std::vector<FileOutcome>& outcomes) {
  std::string out =
      "time (UTC)           role       rate Mbps  idle median  load P95  added delay  loss %  "
      "file\n";
  for (const auto& o : outcomes) {
    if (!o.analysis) continue;
    const RunAnalysis& a = *o.analysis;
    std::string when = readableInstant(a.startedAt);
    if (when.ends_with(" UTC")) when.resize(when.size() - 4);
    out +=
        format("%-19s  %-9s  %9s  %11.2f  %8.2f  %11.1f  %6s  %s\n", when.c_str(), a.nodeId.c_str(),
               optionalNumber(a.targetMbps, "%g").c_str(), a.idle.medianMs, a.load.p95Ms,
               a.addedMedianMs, optionalNumber(a.lossPercent, "%.2f").c_str(), o.file.c_str());
  }
  return out;
}

std::string formatJson(const std::vector<FileOutcome>& outcomes) {
  nlohmann::ordered_json reports = nlohmann::ordered_json::array();
  for (const auto& o : outcomes) {
    if (o.analysis) {
      reports.push_back(analysisJson(o.file, *o.analysis));
    } else {
      reports.push_back({{"file", o.file}, {"error", o.error}});
    }
  }
  nlohmann::ordered_json doc = {{"reports", reports}};
  // Names and texts from a damaged file may hold invalid UTF-8; it is replaced, not fatal.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string renderSvg(const RunAnalysis& a) {
  constexpr double kWidth = 1000, kHeight = 490;
  constexpr double kTop = 86, kBottom = 416;
  constexpr double kTimeLeft = 70, kTimeRight = 610;
  constexpr double kCdfLeft = 730, kCdfRight = 970;

  const double rttStep = niceStep(std::max(a.idle.maxMs, a.load.maxMs) * 1.05);
  const double rttTop =
      std::max(1.0, std::ceil(std::max(a.idle.maxMs, a.load.maxMs) * 1.05 / rttStep)) * rttStep;
  double rateTop = a.targetMbps.value_or(0);
  double timeEnd = 1;
  for (const auto& row : a.intervals) {
    rateTop = std::max({rateTop, row.sentMbps.value_or(0), row.receivedMbps.value_or(0)});
    timeEnd = std::max(timeEnd, row.endSeconds);
  }
  for (const auto& p : a.loadSamples) timeEnd = std::max(timeEnd, p.timeSeconds);
  if (rateTop <= 0) rateTop = 1;
  const double rateStep = niceStep(rateTop * 1.05);
  rateTop = std::ceil(rateTop * 1.05 / rateStep) * rateStep;
  const double timeStart = -a.idleLeadSeconds;

  const Scale tx{timeStart, timeEnd, kTimeLeft, kTimeRight};
  const Scale ry{0, rttTop, kBottom, kTop};
  const Scale rateY{0, rateTop, kBottom, kTop};
  const Scale cx{0, rttTop, kCdfLeft, kCdfRight};
  const Scale cy{0, 1, kBottom, kTop};

  std::string svg = format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 "
      "%.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
      kWidth, kHeight, kWidth, kHeight);
  svg += format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", kWidth, kHeight);
  std::string title = roleLine(a) + " - added delay under load " + signedMs(a.addedMedianMs) +
                      " (median), " + signedMs(a.addedP95Ms) + " (P95)";
  svg += "<title>" + xmlEscape(title) + "</title>\n";
  svg += svgText(kTimeLeft, 22, roleLine(a), " font-size=\"15\" font-weight=\"bold\"");
  svg += svgText(kTimeLeft, 42,
                 "added delay under load " + signedMs(a.addedMedianMs) + " (median), " +
                     signedMs(a.addedP95Ms) +
                     format(" (P95) over the idle median of %.1f ms", a.idle.medianMs),
                 " font-size=\"14\" fill=\"#d62728\"");
  std::string details = format("load median %.1f ms, P95 %.1f ms", a.load.medianMs, a.load.p95Ms);
  if (a.achievedMbps) details += format("; received %.2f Mbps", *a.achievedMbps);
  if (a.standingQueueKB) details += format("; standing queue about %.0f KB", *a.standingQueueKB);
  if (!a.lowConfidenceReasons.empty()) details += "; low confidence";
  if (a.probeShareWarning) {
    details += format("; the probes are %.1f %% of the target rate", *a.probeSharePercent);
  }
  svg += svgText(kTimeLeft, 60, details, " fill=\"#333\"");

  // Axes and grid of the time panel.
  for (double v : ticks(rttTop)) {
    svg += svgLine(kTimeLeft, ry(v), kTimeRight, ry(v), "stroke=\"#e5e5e5\"");
    svg += svgText(kTimeLeft - 6, ry(v) + 4, tickLabel(v), " text-anchor=\"end\"");
  }
  for (double v : ticks(rateTop)) {
    svg += svgText(kTimeRight + 6, rateY(v) + 4, tickLabel(v), " fill=\"#7f7f7f\"");
  }
  const double timeStep = niceStep(timeEnd);
  for (int i = 0; i * timeStep <= timeEnd + 1e-9 && i < 50; ++i) {
    const double t = i * timeStep;
    svg += svgText(tx(t), kBottom + 16, tickLabel(t), " text-anchor=\"middle\"");
  }
  svg += svgText(tx(timeStart), kBottom + 16, format("%.1f", timeStart), " text-anchor=\"middle\"");
  svg += svgLine(tx(0), kTop, tx(0), kBottom, "stroke=\"#999\" stroke-dasharray=\"4 3\"");
  svg += svgText(tx(0) + 4, kTop + 12, "iperf3 start", " fill=\"#666\"");
  svg += svgText(tx(timeStart) + 4, kTop + 12, "idle baseline", " fill=\"#1f77b4\"");
  svg += format(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      kTimeLeft, kTop, kTimeRight - kTimeLeft, kBottom - kTop);
  svg += svgText((kTimeLeft + kTimeRight) / 2, kBottom + 34, "time from the iperf3 start (s)",
                 " text-anchor=\"middle\"");
  svg += svgText(
      18, (kTop + kBottom) / 2, "RTT (ms)",
      format(" text-anchor=\"middle\" transform=\"rotate(-90 18 %.1f)\"", (kTop + kBottom) / 2)
          .c_str());
  svg += svgText(kTimeRight + 44, (kTop + kBottom) / 2, "iperf3 throughput (Mbps)",
                 format(" text-anchor=\"middle\" fill=\"#7f7f7f\" transform=\"rotate(90 %.1f "
                        "%.1f)\"",
                        kTimeRight + 44, (kTop + kBottom) / 2)
                     .c_str());

  // Throughput per second as steps, received (solid) and sent (dashed).
  auto ratePath = [&](auto pick) {
    std::string d;
    for (const auto& row : a.intervals) {
      auto v = pick(row);
      if (!v) continue;
      d += format("%s%.1f,%.1f H%.1f", d.empty() ? "M" : " L", tx(row.startSeconds), rateY(*v),
                  tx(row.endSeconds));
    }
    return d;
  };
  if (auto d = ratePath([](const IntervalRow& r) { return r.sentMbps; }); !d.empty()) {
    svg += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + kRateColour +
           "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n";
  }
  if (auto d = ratePath([](const IntervalRow& r) { return r.receivedMbps; }); !d.empty()) {
    svg +=
        "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + kRateColour + "\" stroke-width=\"2\"/>\n";
  }

  // The samples: idle ones before the iperf3 start, load ones after it.
  auto dots = [&](const std::vector<RttPoint>& points, double shift, const char* colour) {
    std::string out = std::string("<g fill=\"") + colour + "\">\n";
    for (const auto& p : points) {
      out += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/>\n", tx(p.timeSeconds + shift),
                    ry(std::min(p.rttMs, rttTop)));
    }
    return out + "</g>\n";
  };
  svg += dots(a.idleSamples, -a.idleLeadSeconds, kIdleColour);
  svg += dots(a.loadSamples, 0, kLoadColour);

  // The distribution panel.
  for (double v : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    svg += svgLine(kCdfLeft, cy(v), kCdfRight, cy(v), "stroke=\"#e5e5e5\"");
    svg += svgText(kCdfLeft - 6, cy(v) + 4, tickLabel(v), " text-anchor=\"end\"");
  }
  for (double v : ticks(rttTop)) {
    svg += svgText(cx(v), kBottom + 16, tickLabel(v), " text-anchor=\"middle\"");
  }
  auto rttsOf = [rttTop](const std::vector<RttPoint>& points) {
    std::vector<double> rtts;
    for (const auto& p : points) rtts.push_back(std::min(p.rttMs, rttTop));
    return rtts;
  };
  svg += "<path d=\"" + cdfPath(rttsOf(a.idleSamples), cx, cy) + "\" fill=\"none\" stroke=\"" +
         kIdleColour + "\" stroke-width=\"2\"/>\n";
  svg += "<path d=\"" + cdfPath(rttsOf(a.loadSamples), cx, cy) + "\" fill=\"none\" stroke=\"" +
         kLoadColour + "\" stroke-width=\"2\"/>\n";
  svg += format(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      kCdfLeft, kTop, kCdfRight - kCdfLeft, kBottom - kTop);
  svg += svgText((kCdfLeft + kCdfRight) / 2, kBottom + 34, "RTT (ms)", " text-anchor=\"middle\"");
  svg += svgText((kCdfLeft + kCdfRight) / 2, kTop - 8, "share of samples at or below",
                 " text-anchor=\"middle\"");

  // Legend under the axes.
  const double ly = kHeight - 10;
  svg += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", kTimeLeft, ly - 4,
                kIdleColour);
  svg += svgText(kTimeLeft + 8, ly,
                 format("idle RTT (%lld samples)", static_cast<long long>(a.idle.samples)));
  svg += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", kTimeLeft + 170, ly - 4,
                kLoadColour);
  svg += svgText(kTimeLeft + 178, ly,
                 format("RTT under load (%lld samples)", static_cast<long long>(a.load.samples)));
  svg += svgLine(kTimeLeft + 370, ly - 4, kTimeLeft + 394, ly - 4,
                 "stroke=\"#7f7f7f\" stroke-width=\"2\"");
  svg += svgText(kTimeLeft + 400, ly, "received Mbps");
  svg += svgLine(kTimeLeft + 500, ly - 4, kTimeLeft + 524, ly - 4,
                 "stroke=\"#7f7f7f\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"");
  svg += svgText(kTimeLeft + 530, ly, "sent Mbps");
  return svg + "</svg>\n";
}

}  // namespace vantor::report
