// Text, JSON and SVG forms of a run's analysis.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "svg.h"
#include "text.h"
#include "verdict.h"

namespace vantor::report {
namespace {

// Turns a finished RunAnalysis into lines of text, a JSON document or an SVG picture. All three
// take their verdict wording from verdictHeadline and verdictDetails, so they agree with each
// other. formatAnalysis appends one section after another, formatJson calls analysisJson for each
// outcome that holds an analysis, and renderSvg fixes its layout and scales before it draws. The
// analysis is only read, and nothing is kept between calls. Many of its fields are optional, and
// an absent one has to show as absent, for example as null in JSON, and not as a zero.
std::string statsLine(const char* label, const std::optional<RttStats>& s, Language language) {
  // A phase without figures still gets its line, so the reader sees that there were no samples.
  if (!s) return std::string(label) + inLanguage(language, "： 没有样本\n", ": no samples\n");
  return language == Language::kChinese
             ? format("%s： 最小 %.2f，中位数 %.2f，P95 %.2f，最大 %.2f ms（%lld 个样本）\n", label,
                      s->minMs, s->medianMs, s->p95Ms, s->maxMs, static_cast<long long>(s->samples))
             : format("%s: min %.2f, median %.2f, P95 %.2f, max %.2f ms (%lld samples)\n", label,
                      s->minMs, s->medianMs, s->p95Ms, s->maxMs,
                      static_cast<long long>(s->samples));
}

std::string signedMs(double v) { return format("%+.1f ms", v); }

// These ids go into the JSON whatever the language, so changing one changes what scripts have to
// compare with. The switch has no default, which lets a compiler warn when a new RunKind is not
// handled.
const char* kindId(RunKind kind) {
  switch (kind) {
    case RunKind::kCompleted:
      return "completed";
    case RunKind::kCancelledConnecting:
      return "cancelled-connecting";
    case RunKind::kCancelledIdle:
      return "cancelled-idle";
    case RunKind::kCancelledLoad:
      return "cancelled-load";
    case RunKind::kIperfFailed:
      return "iperf3-failed";
  }
  // Reached only by a value outside the cases above; it keeps the result a valid string.
  return "";
}

// Written beside each doubt's sentence in the JSON, so a script can recognise the doubt without
// reading text that changes with the language.
const char* doubtId(DoubtKind kind) {
  switch (kind) {
    case DoubtKind::kFewIdleSamples:
      return "few-idle-samples";
    case DoubtKind::kFewLoadSamples:
      return "few-load-samples";
    case DoubtKind::kNoisyIdle:
      return "noisy-idle-baseline";
    case DoubtKind::kProbesLoadTheLink:
      return "probes-load-the-link";
    case DoubtKind::kPartialLoad:
      return "partial-load";
  }
  return "";
}

std::string receiverText(ReceiverSide side, Language language) {
  switch (side) {
    case ReceiverSide::kThisMachine:
      return inLanguage(language, "本机自己的 iperf3 区间", "this machine's own iperf3 intervals");
    case ReceiverSide::kServerText:
      return inLanguage(language, "服务器的输出（附在 iperf3 报告中）",
                        "the server's output text inside the iperf3 report");
    // Leaves the switch for the return below, which also serves a value that no case names.
    case ReceiverSide::kNone:
      break;
  }
  return inLanguage(
      language, "报告中没有逐秒数据（只有发送端的区间）；整体丢包和抖动来自服务器的汇总",
      "not in the report per second (only the sender's intervals); whole-test loss and "
      "jitter from the server's summary");
}

using OrderedJson = nlohmann::ordered_json;

// Both arms are spelled out as OrderedJson because a double and nullptr have no common type. Null
// keeps "no value" apart from a measured 0.
OrderedJson optionalJson(const std::optional<double>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson statsJson(const std::optional<RttStats>& s) {
  if (!s) return nullptr;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, and
  // ordered_json keeps the keys in the order written here.
  return {{"minMs", s->minMs},
          {"medianMs", s->medianMs},
          {"p95Ms", s->p95Ms},
          {"maxMs", s->maxMs},
          {"samples", s->samples}};
}

// A phase that is not present becomes null as a whole. One that is present keeps its counts even
// when lossPercent is null.
OrderedJson probesJson(const PhaseProbes& p) {
  if (!p.present) return nullptr;
  return {{"sent", p.sent},
          {"received", p.received},
          {"lost", p.lost},
          {"sendErrors", p.sendErrors},
          {"lossPercent", optionalJson(p.lossPercent)},
          {"error", p.error}};
}

OrderedJson gradeJson(const std::optional<Grade>& g) {
  return g ? OrderedJson(std::string(gradeLetter(*g))) : OrderedJson(nullptr);
}

OrderedJson diagnosisJson(const std::optional<Diagnosis>& d) {
  if (!d) return nullptr;
  return {{"kind", std::string(diagnosisId(d->kind))},
          {"rateMbps", optionalJson(d->rateMbps)},
          {"evidence", d->evidence}};
}

// The language changes only the verdict, the details and the sentences of the doubts. Keys, ids
// and receiverSide stay the same, so scripts can rely on them in either language.
OrderedJson analysisJson(const std::string& file, const RunAnalysis& a, Language language) {
  // Made an array from the start: a default-made value is null and would stay null when there are
  // no rows, where "[]" is wanted.
  OrderedJson intervals = OrderedJson::array();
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
  OrderedJson doubts = OrderedJson::array();
  for (const auto& d : a.doubts) {
    doubts.push_back({{"kind", doubtId(d.kind)}, {"text", doubtText(d, language)}});
  }
  // Stays null when there is neither a grade nor a doubt, as there is then nothing to be confident
  // about. With either one, confident() decides between "normal" and "low".
  OrderedJson confidence = nullptr;
  if (a.grade || !a.doubts.empty()) confidence = a.confident() ? "normal" : "low";
  return {{"file", file},
          {"kind", kindId(a.kind)},
          {"runError", a.runError},
          {"verdict", verdictHeadline(a, language)},
          {"details", verdictDetails(a, language)},
          {"grade", gradeJson(a.grade)},
          {"delayGrade", gradeJson(a.delayGrade)},
          {"lossGrade", gradeJson(a.lossGrade)},
          {"gradeSetBy", a.gradeSetBy ? OrderedJson(std::string(gradeSourceId(*a.gradeSetBy)))
                                      : OrderedJson(nullptr)},
          {"diagnosis", diagnosisJson(a.diagnosis)},
          {"gradedStatistic", "load median minus idle median"},
          {"confidence", confidence},
          {"doubts", doubts},
          {"nodeId", a.nodeId},
          {"direction", a.direction},
          {"startedAt", a.startedAt},
          {"targetMbps", optionalJson(a.targetMbps)},
          {"durationSeconds",
           a.durationSeconds ? OrderedJson(*a.durationSeconds) : OrderedJson(nullptr)},
          {"iperfSeconds", optionalJson(a.iperfSeconds)},
          {"idleRtt", statsJson(a.idle)},
          {"loadRtt", statsJson(a.load)},
          {"addedDelayMedianMs", optionalJson(a.addedMedianMs)},
          {"addedDelayP95Ms", optionalJson(a.addedP95Ms)},
          {"responsivenessRpm", optionalJson(a.loadRpm)},
          {"idleResponsivenessRpm", optionalJson(a.idleRpm)},
          {"idleProbes", probesJson(a.idleProbes)},
          {"loadProbes", probesJson(a.loadProbes)},
          {"probeSharePercent", optionalJson(a.probeSharePercent)},
          {"sentMbps", optionalJson(a.sentMbps)},
          {"receivedMbps", optionalJson(a.receivedMbps)},
          {"lossPercent", optionalJson(a.lossPercent)},
          {"jitterMs", optionalJson(a.jitterMs)},
          {"receiverSide", receiverText(a.receiverSide, Language::kEnglish)},
          {"standingQueueKB", optionalJson(a.standingQueueKB)},
          {"intervals", intervals}};
}

}  // namespace

// The result points to a string literal, so it stays valid for the whole program and can be put
// straight into an attribute.
const char* gradeColour(const std::optional<Grade>& grade) {
  if (!grade) return "#6b6b6b";
  switch (*grade) {
    case Grade::kAPlus:
      return "#1a7f3c";
    case Grade::kA:
      return "#4c9a2a";
    case Grade::kB:
      return "#b58900";
    case Grade::kC:
      return "#e0621b";
    case Grade::kD:
      return "#c62828";
    case Grade::kF:
      return "#7f0000";
  }
  return "#6b6b6b";
}

std::string readableInstant(const std::string& instant) {
  // Text that is not an instant is returned unchanged. The cuts below rely on this check, since
  // they take fixed positions and substr(11, 8) throws on a string shorter than 11.
  if (!parseUtcInstant(instant)) return instant;
  // "2026-12-17T02:42:09Z" becomes "2026-12-17 02:42:09 UTC": ten characters of date, the
  // separator skipped, then eight of time.
  return instant.substr(0, 10) + " " + instant.substr(11, 8) + " UTC";
}

// Joins the node and direction with the target rate, duration and start, leaving out each of the
// last three when it is not known. The text form and the picture both call it, so they describe a
// run in the same words.
std::string runLine(const RunAnalysis& a, Language language) {
  const bool zh = language == Language::kChinese;
  std::string line =
      a.nodeId + (zh ? "（" : " (") + directionWord(a.direction, language) + (zh ? "）" : ")");
  // %g writes no needless zeros: 10.0 gives "10" and 2.5 gives "2.5".
  if (a.targetMbps) line += format(zh ? "，%g Mbps" : " at %g Mbps", *a.targetMbps);
  if (a.durationSeconds) {
    line += format(zh ? "，%lld 秒" : " for %lld s", static_cast<long long>(*a.durationSeconds));
  }
  // Text that does not parse counts as 0, so it is left out together with an instant that parses
  // to zero or less.
  if (!a.startedAt.empty() && parseUtcInstant(a.startedAt).value_or(0) > 0) {
    line += (zh ? "，" : ", ") + readableInstant(a.startedAt);
  }
  return line;
}

std::string formatAnalysis(const std::string& file, const RunAnalysis& a, Language language) {
  const bool zh = language == Language::kChinese;
  std::string out = file + "\n";
  out += inLanguage(language, "  结论： ", "  verdict: ") + verdictHeadline(a, language) + "\n";
  for (const auto& line : diagnosisLines(a, language)) out += "  " + line + "\n";
  for (const auto& line : verdictDetails(a, language)) out += "  " + line + "\n";
  if (auto c = confidenceLine(a, language); !c.empty()) out += "  " + c + "\n";
  out += inLanguage(language, "  运行： ", "  run: ") + runLine(a, language) + "\n";
  // statsLine ends its own line, so no line feed is added here, unlike for the lines above.
  out += "  " + statsLine(inLanguage(language, "空载 RTT", "idle RTT"), a.idle, language);
  // A run cancelled while connecting or idle never reached the load phase, so it gets no load
  // line. Other kinds do, even if the line only says that there are no samples.
  if (a.kind != RunKind::kCancelledConnecting && a.kind != RunKind::kCancelledIdle) {
    out += "  " + statsLine(inLanguage(language, "负载 RTT", "load RTT"), a.load, language);
  }
  // Only the median is tested, but the P95 is read as well: the analysis has to set both or
  // neither.
  if (a.addedMedianMs) {
    out += zh ? "  负载下增加的延迟： 中位数 " + signedMs(*a.addedMedianMs) + "，P95 " +
                    signedMs(*a.addedP95Ms) + "（均相对空载中位数；等级按中位数）\n"
              : "  added delay under load: median " + signedMs(*a.addedMedianMs) + ", P95 " +
                    signedMs(*a.addedP95Ms) + " (over the idle median; graded on the median)\n";
  }
  if (a.loadRpm && a.idleRpm) {
    out += format(zh ? "  响应度： 负载下每分钟 %.0f 次往返（空载 %.0f 次）\n"
                     : "  responsiveness: %.0f round trips per minute under load (%.0f idle)\n",
                  *a.loadRpm, *a.idleRpm);
  }
  if (a.probeSharePercent && a.probeSessionOpened) {
    // Format strings need "%%" for one percent sign. The note added below is appended without
    // formatting and so has a single one.
    out += format(zh ? "  探针流量： %.3f Mbps，占目标码率 %.2f %%"
                     : "  probe traffic: %.3f Mbps, %.2f %% of the target rate",
                  kProbeBitsPerSecond / 1e6, *a.probeSharePercent);
    // A share exactly at the limit gets no note. The "5 %" in both texts is written by hand and
    // has to follow kMaxProbeSharePercent if that changes.
    if (*a.probeSharePercent > kMaxProbeSharePercent) {
      out += inLanguage(language, "，超过 5 %，探针本身会给链路加负载",
                        " - above 5 %, the probes themselves load the link");
    }
    out += "\n";
  }
  // Even with a report each of the four figures can be missing, so they go through optionalText
  // and are not read directly.
  if (a.hasIperfReport) {
    out += zh ? "  iperf3： 发送 " + optionalText(a.sentMbps, "%.2f") + " Mbps，收到 " +
                    optionalText(a.receivedMbps, "%.2f") + " Mbps，丢包 " +
                    optionalText(a.lossPercent, "%.2f") + " %，抖动 " +
                    optionalText(a.jitterMs, "%.3f") + " ms\n"
              : "  iperf3: sent " + optionalText(a.sentMbps, "%.2f") + " Mbps, received " +
                    optionalText(a.receivedMbps, "%.2f") + " Mbps, loss " +
                    optionalText(a.lossPercent, "%.2f") + " %, jitter " +
                    optionalText(a.jitterMs, "%.3f") + " ms\n";
  }
  if (a.standingQueueKB) {
    // The Chinese sentence names the rate first and the English one the delay, so the last two
    // arguments change places with the language. Both must be set whenever standingQueueKB is.
    out += format(zh ? "  常驻队列： 约 %.0f KB（%.2f Mbps 下增加 %.1f ms）\n"
                     : "  standing queue: about %.0f KB (%.1f ms added at %.2f Mbps)\n",
                  *a.standingQueueKB, zh ? *a.receivedMbps : *a.addedMedianMs,
                  zh ? *a.addedMedianMs : *a.receivedMbps);
  }
  if (!a.intervals.empty()) {
    out += (zh ? "  每秒（接收端数据来自" : "  per second (receiver side from ") +
           receiverText(a.receiverSide, language) + (zh ? "）：\n" : "):\n");
    // Row 0 is the heading. A new column needs a heading in both languages, a cell in the loop
    // below and a flag in the alignedTable call, which now has eight, one for each column.
    std::vector<std::vector<std::string>> rows;
    if (zh) {
      rows.push_back(
          {"秒", "发送 Mbps", "接收 Mbps", "丢包 %", "抖动 ms", "探针", "RTT 中位数", "RTT 最大"});
    } else {
      rows.push_back({"seconds", "sent Mbps", "recv Mbps", "loss %", "jitter ms", "probes",
                      "RTT median", "RTT max"});
    }
    for (const auto& row : a.intervals) {
      rows.push_back({format("%.2f-%.2f", row.startSeconds, row.endSeconds),
                      optionalText(row.sentMbps, "%.2f"), optionalText(row.receivedMbps, "%.2f"),
                      optionalText(row.lossPercent, "%.1f"), optionalText(row.jitterMs, "%.3f"),
                      std::to_string(row.rttSamples), optionalText(row.rttMedianMs, "%.2f"),
                      optionalText(row.rttMaxMs, "%.2f")});
    }
    out += alignedTable(rows, {false, true, true, true, true, true, true, true}, "    ");
  }
  return out;
}

// Keeps the order of the outcomes. A file that could not be analysed takes its place in the list
// with its error and does not stop the others.
std::string formatJson(const std::vector<FileOutcome>& outcomes, Language language) {
  OrderedJson reports = OrderedJson::array();
  for (const auto& o : outcomes) {
    if (o.analysis) {
      reports.push_back(analysisJson(o.file, *o.analysis, language));
    } else {
      // An analysed run has "runError" but no "error" key at this level, so a script can tell the
      // two kinds of element apart by "error".
      reports.push_back({{"file", o.file}, {"error", o.error}});
    }
  }
  // The double braces make an object with one key; a single pair of braces would make an array of
  // two elements.
  OrderedJson doc = {{"reports", reports}};
  // Names and texts from a damaged file may hold invalid UTF-8; it is replaced, not fatal.
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  // Goes byte by byte, reading the input once, so the "&" of an escape already written is not
  // escaped again. Bytes of multi-byte UTF-8 reach the default case, where the unsigned cast
  // matters: as signed chars they would be negative, compare below 0x20 and be dropped.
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

// Works from the top down: the wrapped words decide where the panels start, the largest values
// decide the scales, and only then are elements appended. Later elements are painted over earlier
// ones, so the order of the drawing steps shows in the picture.
std::string renderSvg(const RunAnalysis& a, Language language) {
  constexpr double kWidth = 1000;
  // The RTT and throughput panels share these edges, so one time scale serves both and a moment
  // lies at the same x in each.
  constexpr double kTimeLeft = 70, kTimeRight = 610;
  constexpr double kCdfLeft = 730, kCdfRight = 970;
  constexpr double kRttHeight = 250, kRateHeight = 110;
  const bool zh = language == Language::kChinese;
  const char* headColour = gradeColour(a.grade);
  // Without a grade the headline is grey, but the load samples take kLoadColour and not that grey.
  const char* loadColour = a.grade ? headColour : kLoadColour;

  // The words first: they are what a picture shared alone must still say.
  std::vector<std::pair<std::string, std::string>> lines;  // text and its attributes
  // SVG text does not wrap by itself. The headline is larger and bold, so it is cut at 120 where
  // the other lines are cut at 140.
  for (const auto& l : wrapText(verdictHeadline(a, language), 120)) {
    lines.push_back(
        {l, std::string(" font-size=\"14\" font-weight=\"bold\" fill=\"") + headColour + "\""});
  }
  for (const auto& detail : verdictDetails(a, language)) {
    for (const auto& l : wrapText(detail, 140)) lines.push_back({l, " fill=\"#333\""});
  }
  if (auto c = confidenceLine(a, language); !c.empty()) {
    for (const auto& l : wrapText(c, 140)) {
      // Low confidence gets a colour of its own, so the warning stands out from the details.
      lines.push_back({l, a.confident() ? " fill=\"#333\"" : " fill=\"#9c4a00\""});
    }
  }
  // Every edge below follows from the number of text lines. With three lines: top 52 + 54 + 22 =
  // 128, bottom 378, throughput panel from 422 to 532, picture height 598.
  const double kTop = 52 + 18 * static_cast<double>(lines.size()) + 22;
  const double kBottom = kTop + kRttHeight;
  const double kRateTop = kBottom + 44;
  const double kRateBottom = kRateTop + kRateHeight;
  const double kHeight = kRateBottom + 66;

  // Starting at 1 ms keeps the axis from having no height when there are no samples.
  double rttMax = 1;
  if (a.idle) rttMax = std::max(rttMax, a.idle->maxMs);
  if (a.load) rttMax = std::max(rttMax, a.load->maxMs);
  const double rttStep = niceStep(rttMax * 1.05);
  // Leaves 5 % of headroom and rounds up to a whole step. With a largest RTT of 95 and a step of
  // 20, 99.75 / 20 is rounded up to 5 and the axis ends at 100.
  const double rttTop = std::max(1.0, std::ceil(rttMax * 1.05 / rttStep)) * rttStep;
  // Starts from the target so that its dashed line fits in the panel even when the measured rates
  // stay below it.
  double rateTop = a.targetMbps.value_or(0);
  // The time axis is at least one second long and grows to take in the last interval, load sample
  // and unanswered load probe.
  double timeEnd = std::max(1.0, a.iperfSeconds.value_or(0));
  for (const auto& row : a.intervals) {
    rateTop = std::max({rateTop, row.sentMbps.value_or(0), row.receivedMbps.value_or(0)});
    timeEnd = std::max(timeEnd, row.endSeconds);
  }
  for (const auto& p : a.loadSamples) timeEnd = std::max(timeEnd, p.timeSeconds);
  for (double t : a.loadLostTimes) timeEnd = std::max(timeEnd, t);
  // Neither a target nor a measured rate above zero: 1 stands in, so the scale does not have zero
  // length.
  if (rateTop <= 0) rateTop = 1;
  const double rateStep = niceStep(rateTop * 1.05);
  rateTop = std::ceil(rateTop * 1.05 / rateStep) * rateStep;
  // Zero is the iperf3 start, so the idle phase lies at negative times. Without a probe session
  // the axis begins at zero.
  const double timeStart = a.probeSessionOpened ? -a.idleLeadSeconds : 0;

  const Scale tx{timeStart, timeEnd, kTimeLeft, kTimeRight};
  // The pixel range runs from bottom to top because y grows downwards in SVG; larger values are
  // therefore drawn higher.
  const Scale ry{0, rttTop, kBottom, kTop};
  const Scale rateY{0, rateTop, kRateBottom, kRateTop};
  // The distribution has the RTT on its horizontal axis and uses the same upper limit as the time
  // panel, so the two can be compared.
  const Scale cx{0, rttTop, kCdfLeft, kCdfRight};
  const Scale cy{0, 1, kBottom, kTop};

  std::string svg = svgOpen(kWidth, kHeight);
  // This element is put together by hand, so its text is escaped here.
  svg += "<title>" + xmlEscape(runLine(a, language) + " - " + verdictHeadline(a, language)) +
         "</title>\n";
  svg += svgText(kTimeLeft, 26, runLine(a, language), " font-size=\"16\" font-weight=\"bold\"");
  // The step of 18 has to match the one in kTop. Three lines sit at 50, 68 and 86, which leaves
  // room above a panel top of 128 for the distribution's caption.
  for (size_t i = 0; i < lines.size(); ++i) {
    svg += svgText(kTimeLeft, 50 + 18 * static_cast<double>(i), lines[i].first,
                   lines[i].second.c_str());
  }

  // The RTT panel: grid, axes and labels.
  for (double v : ticks(rttTop)) {
    svg += svgLine(kTimeLeft, ry(v), kTimeRight, ry(v), "stroke=\"#e5e5e5\"");
    svg += svgText(kTimeLeft - 6, ry(v) + 4, tickLabel(v), " text-anchor=\"end\"");
  }
  const double timeStep = niceStep(timeEnd);
  auto timeAxis = [&](double y) {
    // Each label is computed from i, so rounding errors do not add up. The small tolerance keeps a
    // last label that lands just past timeEnd, and the limit of 50 bounds the loop.
    for (int i = 0; i * timeStep <= timeEnd + 1e-9 && i < 50; ++i) {
      const double t = i * timeStep;
      svg += svgText(tx(t), y, tickLabel(t), " text-anchor=\"middle\"");
    }
  };
  timeAxis(kBottom + 16);
  // timeAxis starts at zero, so the negative start of the idle phase gets its own label, together
  // with the line that marks where iperf3 began.
  if (timeStart < 0) {
    svg +=
        svgText(tx(timeStart), kBottom + 16, format("%.1f", timeStart), " text-anchor=\"middle\"");
    svg += svgLine(tx(0), kTop, tx(0), kBottom, "stroke=\"#999\" stroke-dasharray=\"4 3\"");
    svg += svgText(tx(0) + 4, kTop + 24, inLanguage(language, "iperf3 开始", "iperf3 start"),
                   " fill=\"#666\"");
    svg += svgText(tx(timeStart) + 4, kTop + 24, inLanguage(language, "空载基线", "idle baseline"),
                   format(" fill=\"%s\"", kIdleColour).c_str());
  }
  svg += svgFrame(kTimeLeft, kTop, kTimeRight, kBottom);
  svg += svgText(
      18, (kTop + kBottom) / 2, "RTT (ms)",
      format(" text-anchor=\"middle\" transform=\"rotate(-90 18 %.1f)\"", (kTop + kBottom) / 2)
          .c_str());
  // The message needs both phases to be missing; with only one missing, the other's samples are
  // drawn as usual.
  if (!a.idle && !a.load) {
    svg += svgText((kTimeLeft + kTimeRight) / 2, (kTop + kBottom) / 2,
                   inLanguage(language, "没有 RTT 样本", "no RTT samples"),
                   " text-anchor=\"middle\" fill=\"#666\" font-size=\"14\"");
  }

  // The samples: idle ones before the iperf3 start, load ones after it; a sample above the top
  // of the axis sits on it.
  auto dots = [&](const std::vector<RttPoint>& points, double shift, const char* colour,
                  const char* phase) {
    std::string out = format("<g class=\"%s\" fill=\"%s\">\n", phase, colour);
    for (const auto& p : points) {
      out += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/>\n", tx(p.timeSeconds + shift),
                    ry(std::min(p.rttMs, rttTop)));
    }
    return out + "</g>\n";
  };
  // Idle times are moved back by the lead: with a lead of 5 s, a sample at 2 s is drawn at -3 s.
  // Load times already count from the iperf3 start and need no shift.
  svg += dots(a.idleSamples, -a.idleLeadSeconds, kIdleColour, "idle");
  svg += dots(a.loadSamples, 0, loadColour, "load");
  // Probes without an answer: a cross at the top of the panel where they were sent.
  auto crosses = [&](const std::vector<double>& times, double shift) {
    std::string out =
        format("<g class=\"lost\" stroke=\"%s\" stroke-width=\"1.5\">\n", kLostColour);
    // The height is fixed just below the top edge, as a probe without an answer has no RTT to
    // place it by.
    for (double t : times) out += svgCross(tx(t + shift), kTop + 8);
    return out + "</g>\n";
  };
  svg += crosses(a.idleLostTimes, -a.idleLeadSeconds);
  svg += crosses(a.loadLostTimes, 0);

  // The distribution panel.
  for (double v : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    svg += svgLine(kCdfLeft, cy(v), kCdfRight, cy(v), "stroke=\"#e5e5e5\"");
    svg += svgText(kCdfLeft - 6, cy(v) + 4, tickLabel(v), " text-anchor=\"end\"");
  }
  for (double v : ticks(rttTop)) {
    svg += svgText(cx(v), kBottom + 16, tickLabel(v), " text-anchor=\"middle\"");
  }
  // Limits values to the top of the axis, as the dots do, so the curve stays inside its frame.
  auto clipped = [rttTop](const std::vector<RttPoint>& points) {
    std::vector<double> rtts;
    for (const auto& p : points) rtts.push_back(std::min(p.rttMs, rttTop));
    return rtts;
  };
  if (!a.idleSamples.empty()) {
    svg += "<path d=\"" + cdfPath(clipped(a.idleSamples), cx, cy) + "\" fill=\"none\" stroke=\"" +
           kIdleColour + "\" stroke-width=\"2\"/>\n";
  }
  if (!a.loadSamples.empty()) {
    svg += "<path d=\"" + cdfPath(clipped(a.loadSamples), cx, cy) + "\" fill=\"none\" stroke=\"" +
           loadColour + "\" stroke-width=\"2\"/>\n";
  }
  svg += svgFrame(kCdfLeft, kTop, kCdfRight, kBottom);
  svg += svgText((kCdfLeft + kCdfRight) / 2, kBottom + 34, "RTT (ms)", " text-anchor=\"middle\"");
  svg += svgText((kCdfLeft + kCdfRight) / 2, kTop - 8,
                 inLanguage(language, "不超过该 RTT 的样本比例", "share of samples at or below"),
                 " text-anchor=\"middle\"");

  // The throughput panel, with its own axis.
  for (double v : ticks(rateTop)) {
    svg += svgLine(kTimeLeft, rateY(v), kTimeRight, rateY(v), "stroke=\"#eeeeee\"");
    svg += svgText(kTimeLeft - 6, rateY(v) + 4, tickLabel(v), " text-anchor=\"end\"");
  }
  // The same labels as under the RTT panel, repeated under this one from the shared lambda.
  timeAxis(kRateBottom + 16);
  svg += svgFrame(kTimeLeft, kRateTop, kTimeRight, kRateBottom);
  svg += svgText(
      kTimeLeft, kRateTop - 8,
      inLanguage(language, "iperf3 每秒吞吐（Mbps）", "iperf3 throughput per second (Mbps)"),
      " fill=\"#333\"");
  svg +=
      svgText((kTimeLeft + kTimeRight) / 2, kRateBottom + 34,
              inLanguage(language, "距 iperf3 开始的时间（秒）", "time from the iperf3 start (s)"),
              " text-anchor=\"middle\"");
  if (a.targetMbps) {
    svg += svgLine(kTimeLeft, rateY(*a.targetMbps), kTimeRight, rateY(*a.targetMbps),
                   "stroke=\"#999\" stroke-dasharray=\"2 3\"");
    svg += svgText(kTimeRight - 4, rateY(*a.targetMbps) - 4,
                   format(zh ? "目标 %g Mbps" : "target %g Mbps", *a.targetMbps),
                   " text-anchor=\"end\" fill=\"#666\"");
  }
  // Draws one level stretch for each interval, with `pick` choosing the rate. With a time axis
  // from 0 to 10, rows 0-1 and 1-2 give "M70.0,y H124.0 L124.0,y H178.0", where L makes the
  // upright step between the two rates.
  auto ratePath = [&](auto pick) {
    std::string d;
    for (const auto& row : a.intervals) {
      auto v = pick(row);
      // A row without this rate adds nothing, and the next one with a rate is joined by a straight
      // line. If no row has one, the path stays empty and the callers below draw nothing.
      if (!v) continue;
      d += format("%s%.1f,%.1f H%.1f", d.empty() ? "M" : " L", tx(row.startSeconds), rateY(*v),
                  tx(row.endSeconds));
    }
    return d;
  };
  // The dashed sent line goes in first, so the solid received line lies on top where the two meet.
  if (auto d = ratePath([](const IntervalRow& r) { return r.sentMbps; }); !d.empty()) {
    svg += "<path class=\"sent\" d=\"" + d + "\" fill=\"none\" stroke=\"" + kRateColour +
           "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n";
  }
  if (auto d = ratePath([](const IntervalRow& r) { return r.receivedMbps; }); !d.empty()) {
    svg += "<path class=\"received\" d=\"" + d + "\" fill=\"none\" stroke=\"" + kRateColour +
           "\" stroke-width=\"2\"/>\n";
  }
  // Tests the rows and not the paths: rows that hold no rates leave the panel without a line and
  // without this message.
  if (a.intervals.empty()) {
    svg += svgText((kTimeLeft + kTimeRight) / 2, (kRateTop + kRateBottom) / 2 + 4,
                   inLanguage(language, "没有吞吐数据", "no throughput"),
                   " text-anchor=\"middle\" fill=\"#666\"");
  }

  // Legend under the axes.
  const double ly = kHeight - 10;
  // The sample counts come from the phase statistics and are 0 for a phase without any. The
  // crosses count unanswered probes of both phases together.
  std::vector<LegendItem> legend = {
      {LegendItem::kDot, kIdleColour,
       format(zh ? "空载 RTT（%lld 个样本）" : "idle RTT (%lld samples)",
              static_cast<long long>(a.idle ? a.idle->samples : 0))},
      {LegendItem::kDot, loadColour,
       format(zh ? "负载下 RTT（%lld 个样本）" : "RTT under load (%lld samples)",
              static_cast<long long>(a.load ? a.load->samples : 0))},
      {LegendItem::kCross, kLostColour,
       format(zh ? "无回显的探针（%zu 个）" : "probes without an answer (%zu)",
              a.idleLostTimes.size() + a.loadLostTimes.size())},
      {LegendItem::kLine, kRateColour, inLanguage(language, "接收 Mbps", "received Mbps")},
      {LegendItem::kDashed, kRateColour, inLanguage(language, "发送 Mbps", "sent Mbps")},
  };
  svg += svgLegend(kTimeLeft, ly, legend);
  // Closes the root element that svgOpen began, so nothing may be appended after it.
  return svg + "</svg>\n";
}

}  // namespace vantor::report
