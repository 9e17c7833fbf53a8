// Reading a report document and computing its analysis.
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>

#include "diagnosis.h"
#include "report/bundle.h"

namespace vantor::report {
namespace {

using Json = nlohmann::json;

// Bounds of the values drawn and summed: far beyond any real run (probes time out after 2 s,
// runs last a minute), they keep a hostile file from producing infinities or endless axes.
constexpr double kMaxSeconds = 1e6;
constexpr double kMaxMs = 1e6;
constexpr double kMaxBitsPerSecond = 1e13;

// Reports larger than this are not read: a run of 60 seconds writes well under 1 MiB.
constexpr std::uintmax_t kMaxReportBytes = 64u << 20;

// The client's own texts for a run cancelled before and while iperf3 ran.
constexpr std::string_view kCancelledBeforeLoad = "测试已取消。";
constexpr std::string_view kCancelledDuringLoad = "测试已取消，iperf3 已停止。";

bool within(double v, double low, double high) { return v >= low && v <= high; }

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> numberAt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double number = v->get<double>();
  // A number too large for a double reads as infinity; no figure of a report is one.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<int64_t> integerAt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<std::string> stringAt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A report whose members do not have their documented form; `zh` and `en` say which.
Error damaged(Language language, const std::string& zh, const std::string& en) {
  return Error(language == Language::kChinese ? "报告已损坏：" + zh : "damaged report: " + en);
}

// Appended piece by piece: GCC 12 at -O3 takes `"\"" + std::string(key)` for an overlapping copy
// and warns (-Wrestrict).
std::string quoted(std::string_view key) {
  std::string out(1, '"');
  out.append(key);
  out += '"';
  return out;
}

// Nearest rank: the k-th smallest of `sorted` with k = ceil(percent × n / 100), at least 1.
double nearestRank(const std::vector<double>& sorted, int percent) {
  const size_t n = sorted.size();
  size_t k = (static_cast<size_t>(percent) * n + 99) / 100;
  if (k == 0) k = 1;
  return sorted[k - 1];
}

// An answered probe with its sequence number, when the report gives one.
struct SeqPoint {
  RttPoint point;
  std::optional<int64_t> seq;
};

Result<std::vector<SeqPoint>> readSamples(const Json& list, std::string_view key,
                                          Language language) {
  if (!list.is_array()) {
    return damaged(language, quoted(key) + " 不是列表", quoted(key) + " is not a list");
  }
  std::vector<SeqPoint> points;
  points.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& sample = list[i];
    auto time = numberAt(sample, "timeSeconds");
    auto rtt = numberAt(sample, "rttMs");
    if (!time || !rtt || !within(*time, -kMaxSeconds, kMaxSeconds) || !within(*rtt, 0, kMaxMs)) {
      const std::string n = std::to_string(i + 1);
      return damaged(language,
                     quoted(key) + " 的第 " + n + " 个元素没有有效的 \"timeSeconds\" 和 \"rttMs\"",
                     quoted(key) + " element " + n + " has no valid \"timeSeconds\" and \"rttMs\"");
    }
    points.push_back({{*time, *rtt}, integerAt(sample, "seq")});
  }
  return points;
}

std::vector<RttPoint> pointsOf(const std::vector<SeqPoint>& samples) {
  std::vector<RttPoint> points;
  points.reserve(samples.size());
  for (const auto& s : samples) points.push_back(s.point);
  return points;
}

std::vector<double> rttsOf(const std::vector<RttPoint>& points) {
  std::vector<double> rtts;
  rtts.reserve(points.size());
  for (const auto& p : points) rtts.push_back(p.rttMs);
  return rtts;
}

Result<PhaseProbes> readProbes(const Json& probe, std::string_view key, Language language) {
  auto sent = integerAt(probe, "sent");
  auto lost = integerAt(probe, "lost");
  if (!sent || !lost) {
    return damaged(language, quoted(key) + " 没有探针计数", quoted(key) + " has no probe counts");
  }
  PhaseProbes p;
  p.present = true;
  p.sent = *sent;
  p.lost = *lost;
  p.received = integerAt(probe, "received").value_or(*sent - *lost);
  p.sendErrors = integerAt(probe, "sendErrors").value_or(0);
  p.lossPercent = numberAt(probe, "lossPercent");
  p.error = stringAt(probe, "error").value_or("");
  return p;
}

// More probes than any run sends (60 s at five a second, with room to spare); a count beyond it
// is not spread out on the picture.
constexpr int64_t kMaxPlacedProbes = 100000;

// When the probes without an answer were sent: every sequence number in [first, first + count)
// that no sample carries, placed between its answered neighbours (or on the 200 ms grid from the
// nearest one, or from `firstTime` when none answered).
std::vector<double> lostProbeTimes(const std::vector<SeqPoint>& samples, int64_t first,
                                   int64_t count, double firstTime) {
  std::vector<double> times;
  if (count <= 0 || count > kMaxPlacedProbes) return times;
  std::vector<std::pair<int64_t, double>> answered;
  for (const auto& s : samples) {
    if (!s.seq) return times;  // without sequence numbers nothing can be placed
    if (*s.seq >= first && *s.seq < first + count)
      answered.push_back({*s.seq, s.point.timeSeconds});
  }
  std::sort(answered.begin(), answered.end());
  size_t next = 0;  // the first answered probe at or after the current number
  for (int64_t k = first; k < first + count; ++k) {
    while (next < answered.size() && answered[next].first < k) ++next;
    if (next < answered.size() && answered[next].first == k) continue;
    const auto* before = next > 0 ? &answered[next - 1] : nullptr;
    const auto* after = next < answered.size() ? &answered[next] : nullptr;
    double t = 0;
    if (before && after) {
      t = before->second + static_cast<double>(k - before->first) *
                               (after->second - before->second) /
                               static_cast<double>(after->first - before->first);
    } else if (before) {
      t = before->second + static_cast<double>(k - before->first) * kProbeIntervalSeconds;
    } else if (after) {
      t = after->second - static_cast<double>(after->first - k) * kProbeIntervalSeconds;
    } else {
      t = firstTime + static_cast<double>(k - first) * kProbeIntervalSeconds;
    }
    times.push_back(std::max(0.0, t));
  }
  return times;
}

double mbps(double bitsPerSecond) { return bitsPerSecond / 1e6; }

std::optional<double> mbpsAt(const Json& object, std::string_view key) {
  auto bits = numberAt(object, key);
  if (!bits || !within(*bits, 0, kMaxBitsPerSecond)) return std::nullopt;
  return mbps(*bits);
}

// Reads a plain decimal number ("-12.5", "3e-2") at the front of `text`, advancing past it.
// The number's extent is found here, so a following "-" (as in "1.00-2.00") is never taken
// into it; its digits are then converted in the classic locale, whatever the program's is.
std::optional<double> takeNumber(std::string_view& text) {
  size_t n = 0;
  auto digits = [&] {
    const size_t from = n;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return n - from;
  };
  if (n < text.size() && text[n] == '-') ++n;
  size_t mantissaDigits = digits();
  if (n < text.size() && text[n] == '.') {
    ++n;
    mantissaDigits += digits();
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
    const size_t mantissaEnd = n++;
    if (n < text.size() && (text[n] == '+' || text[n] == '-')) ++n;
    if (digits() == 0) n = mantissaEnd;
  }
  std::istringstream in{std::string(text.substr(0, n))};
  in.imbue(std::locale::classic());
  double v = 0;
  if (!(in >> v) || !in.eof() || !std::isfinite(v)) return std::nullopt;
  text.remove_prefix(n);
  return v;
}

void skipSpaces(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

bool takeWord(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

std::optional<TextInterval> parseIntervalLine(std::string_view line) {
  // "[  5]   1.00-2.00   sec   943 KBytes  7.73 Mbits/sec  0.375 ms  237/1042 (23%)"
  if (!takeWord(line, "[")) return std::nullopt;
  skipSpaces(line);
  if (!takeNumber(line) || !takeWord(line, "]")) return std::nullopt;
  skipSpaces(line);
  TextInterval row;
  auto start = takeNumber(line);
  if (!start || !takeWord(line, "-")) return std::nullopt;
  auto end = takeNumber(line);
  skipSpaces(line);
  if (!end || !takeWord(line, "sec")) return std::nullopt;
  skipSpaces(line);
  if (!takeNumber(line)) return std::nullopt;  // the transfer, which the rate already says
  skipSpaces(line);
  while (!line.empty() && line.front() != ' ') line.remove_prefix(1);  // its unit
  skipSpaces(line);
  auto rate = takeNumber(line);
  skipSpaces(line);
  if (!rate) return std::nullopt;
  static const struct {
    std::string_view unit;
    double toMbps;
  } kUnits[] = {{"bits/sec", 1e-6}, {"Kbits/sec", 1e-3}, {"Mbits/sec", 1}, {"Gbits/sec", 1e3}};
  bool unitKnown = false;
  for (const auto& u : kUnits) {
    if (line.starts_with(u.unit) && (line.size() == u.unit.size() || line[u.unit.size()] == ' ')) {
      line.remove_prefix(u.unit.size());
      row.mbps = *rate * u.toMbps;
      unitKnown = true;
      break;
    }
  }
  if (!unitKnown) return std::nullopt;
  row.startSeconds = *start;
  row.endSeconds = *end;
  skipSpaces(line);
  std::string_view rest = line;
  auto jitter = takeNumber(rest);
  skipSpaces(rest);
  if (jitter && takeWord(rest, "ms")) {
    skipSpaces(rest);
    auto lost = takeNumber(rest);
    if (!lost || !takeWord(rest, "/")) return std::nullopt;
    auto total = takeNumber(rest);
    if (!total) return std::nullopt;
    row.jitterMs = jitter;
    if (*total > 0) row.lossPercent = *lost / *total * 100;
    line = rest;
  }
  // A line with "sender" or "receiver" at its end is a summary of the whole test.
  if (line.find("sender") != std::string_view::npos ||
      line.find("receiver") != std::string_view::npos) {
    return std::nullopt;
  }
  return row;
}

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void joinSamples(IntervalRow& row, const std::vector<RttPoint>& load) {
  std::vector<double> rtts;
  for (const auto& p : load) {
    if (p.timeSeconds >= row.startSeconds && p.timeSeconds < row.endSeconds) {
      rtts.push_back(p.rttMs);
    }
  }
  row.rttSamples = static_cast<int64_t>(rtts.size());
  if (auto s = rttStats(rtts)) {
    row.rttMedianMs = s->medianMs;
    row.rttMaxMs = s->maxMs;
  }
}

}  // namespace

std::optional<RttStats> rttStats(std::vector<double> rtts) {
  if (rtts.empty()) return std::nullopt;
  std::sort(rtts.begin(), rtts.end());
  return RttStats{rtts.front(), nearestRank(rtts, 50), nearestRank(rtts, 95), rtts.back(),
                  static_cast<int64_t>(rtts.size())};
}

std::vector<TextInterval> parseIntervalText(std::string_view text) {
  std::vector<TextInterval> rows;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.starts_with("- - -")) break;  // the summary of the whole test follows
    if (auto row = parseIntervalLine(line)) rows.push_back(*row);
  }
  return rows;
}

std::optional<double> parseUtcInstant(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  auto field = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  double fraction = 0;
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    double scale = 0.1;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  const int64_t days = daysFromCivil(*year, *month, *day);
  return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second) + fraction;
}

Grade gradeForAddedDelay(double addedMs) {
  if (addedMs < kDelayAPlusMs) return Grade::kAPlus;
  if (addedMs < kDelayAMs) return Grade::kA;
  if (addedMs < kDelayBMs) return Grade::kB;
  if (addedMs < kDelayCMs) return Grade::kC;
  if (addedMs < kDelayDMs) return Grade::kD;
  return Grade::kF;
}

Grade gradeForLoss(double lossPercent) {
  if (lossPercent <= kLossAPlusPercent) return Grade::kAPlus;
  if (lossPercent <= kLossAPercent) return Grade::kA;
  if (lossPercent <= kLossBPercent) return Grade::kB;
  if (lossPercent <= kLossCPercent) return Grade::kC;
  if (lossPercent <= kLossDPercent) return Grade::kD;
  return Grade::kF;
}

std::string_view gradeSourceId(GradeSource source) {
  switch (source) {
    case GradeSource::kDelay:
      return "delay";
    case GradeSource::kLoss:
      return "loss";
    case GradeSource::kBoth:
      return "both";
  }
  return "";
}

std::string_view diagnosisId(DiagnosisKind kind) {
  switch (kind) {
    case DiagnosisKind::kHealthy:
      return "healthy";
    case DiagnosisKind::kQueueing:
      return "queueing";
    case DiagnosisKind::kPolicing:
      return "policing";
    case DiagnosisKind::kSmallBuffer:
      return "small-buffer";
    case DiagnosisKind::kRandomLoss:
      return "random-loss";
    case DiagnosisKind::kUnstable:
      return "unstable";
    case DiagnosisKind::kUnknown:
      return "unknown";
  }
  return "";
}

LoadJudgement judgeFigures(std::optional<double> addedMedianMs, std::optional<double> lossPercent,
                           const LoadLimits& limits) {
  // The same sides of each bound as the grades: the delay grade leaves A at kDelayAMs, the loss
  // grade above kLossAPercent.
  LoadJudgement j;
  j.delayOver = addedMedianMs && *addedMedianMs >= limits.delayMs;
  j.lossOver = lossPercent && *lossPercent > limits.lossPercent;
  return j;
}

std::string_view gradeLetter(Grade grade) {
  switch (grade) {
    case Grade::kAPlus:
      return "A+";
    case Grade::kA:
      return "A";
    case Grade::kB:
      return "B";
    case Grade::kC:
      return "C";
    case Grade::kD:
      return "D";
    case Grade::kF:
      return "F";
  }
  return "?";
}

Result<RunAnalysis> analyzeReport(std::string_view text, Language language) {
  const bool zh = language == Language::kChinese;
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error(zh ? "不是 JSON 文档" : "not a JSON document");
  auto schema = stringAt(doc, "schema");
  if (!schema)
    return Error(zh ? "不是报告：没有 \"schema\"" : "not a report: it has no \"schema\"");
  if (*schema != kReportSchema) {
    return Error(zh ? "未知的报告格式 \"" + *schema + "\"（本工具读取 \"" +
                          std::string(kReportSchema) + "\"）"
                    : "unknown report schema \"" + *schema + "\" (this tool reads \"" +
                          std::string(kReportSchema) + "\")");
  }
  auto status = stringAt(doc, "status");
  if (!status) return damaged(language, "没有 \"status\"", "no \"status\"");
  const Json* raw = member(doc, "rawIperf");
  if (raw != nullptr && !raw->is_null() && !raw->is_object()) {
    return damaged(language, "\"rawIperf\" 不是对象", "\"rawIperf\" is not an object");
  }
  if (raw != nullptr && raw->is_null()) raw = nullptr;

  RunAnalysis a;
  a.runError = stringAt(doc, "error").value_or("");
  a.nodeId = stringAt(doc, "nodeId").value_or("");
  a.direction = stringAt(doc, "direction").value_or("");
  std::optional<double> iperfStart, iperfEnd;
  if (const Json* window = member(doc, "iperfWindow")) {
    a.startedAt = stringAt(*window, "startedAt").value_or("");
    iperfStart = parseUtcInstant(a.startedAt);
    iperfEnd = parseUtcInstant(stringAt(*window, "endedAt").value_or(""));
  }

  const Json* idleList = member(doc, "idleRttSamples");
  const Json* idleProbe = member(doc, "idleProbe");
  a.probeSessionOpened = idleList != nullptr || idleProbe != nullptr;
  if (*status == "completed") {
    a.kind = RunKind::kCompleted;
  } else if (a.runError == kCancelledBeforeLoad) {
    a.kind = a.probeSessionOpened ? RunKind::kCancelledIdle : RunKind::kCancelledConnecting;
  } else if (a.runError == kCancelledDuringLoad) {
    a.kind = RunKind::kCancelledLoad;
  } else {
    a.kind = RunKind::kIperfFailed;
  }
  const bool iperfRan =
      a.kind != RunKind::kCancelledConnecting && a.kind != RunKind::kCancelledIdle;
  if (iperfRan && iperfStart && iperfEnd && *iperfEnd >= *iperfStart &&
      *iperfEnd - *iperfStart < kMaxSeconds) {
    a.iperfSeconds = *iperfEnd - *iperfStart;
  }

  const Json* loadList = member(doc, "rttSamples");
  if (loadList == nullptr) return damaged(language, "没有 \"rttSamples\"", "no \"rttSamples\"");
  auto loadSamples = readSamples(*loadList, "rttSamples", language);
  if (!loadSamples) return loadSamples.error();
  std::vector<SeqPoint> idleSamples;
  if (idleList != nullptr) {
    auto read = readSamples(*idleList, "idleRttSamples", language);
    if (!read) return read.error();
    idleSamples = std::move(*read);
  }
  const Json* loadProbe = member(doc, "probe");
  if (loadProbe == nullptr) return damaged(language, "没有 \"probe\"", "no \"probe\"");
  auto loadProbes = readProbes(*loadProbe, "probe", language);
  if (!loadProbes) return loadProbes.error();
  a.loadProbes = *loadProbes;
  if (idleProbe != nullptr) {
    auto idleProbes = readProbes(*idleProbe, "idleProbe", language);
    if (!idleProbes) return idleProbes.error();
    a.idleProbes = *idleProbes;
  }

  a.idleSamples = pointsOf(idleSamples);
  a.loadSamples = pointsOf(*loadSamples);
  a.idle = rttStats(rttsOf(a.idleSamples));
  a.load = rttStats(rttsOf(a.loadSamples));
  if (a.idle && a.idle->medianMs > 0) a.idleRpm = 60000 / a.idle->medianMs;
  if (a.load && a.load->medianMs > 0) a.loadRpm = 60000 / a.load->medianMs;
  if (a.idle && a.load) {
    a.addedMedianMs = a.load->medianMs - a.idle->medianMs;
    a.addedP95Ms = a.load->p95Ms - a.idle->medianMs;
    // A failed iperf3 may never have loaded the link: its probes are no measure of a queue.
    if (a.kind == RunKind::kCompleted || a.kind == RunKind::kCancelledLoad) {
      a.delayGrade = gradeForAddedDelay(*a.addedMedianMs);
    }
  }

  // The session numbers its probes from 1: the idle phase's come first, one at once and then one
  // every 200 ms; the load phase's follow, the first 200 ms after the load began.
  if (a.idleProbes.present) {
    const int64_t idleCount = a.idleProbes.sent + a.idleProbes.sendErrors;
    a.idleLostTimes = lostProbeTimes(idleSamples, 1, idleCount, 0);
    if (a.probeSessionOpened && idleCount >= 0 && idleCount < kMaxPlacedProbes) {
      a.loadLostTimes =
          lostProbeTimes(*loadSamples, idleCount + 1, a.loadProbes.sent + a.loadProbes.sendErrors,
                         kProbeIntervalSeconds);
    }
  }

  if (raw != nullptr) {
    a.hasIperfReport = true;
    a.iperfError = stringAt(*raw, "error").value_or("");
  }
  const Json* start = raw ? member(*raw, "start") : nullptr;
  const Json* testStart = start ? member(*start, "test_start") : nullptr;
  std::optional<int64_t> reverse;
  if (testStart != nullptr) {
    if (auto target = mbpsAt(*testStart, "target_bitrate"); target && *target > 0) {
      a.targetMbps = target;
    }
    a.durationSeconds = integerAt(*testStart, "duration");
    reverse = integerAt(*testStart, "reverse");
  }
  if (a.targetMbps) a.probeSharePercent = mbps(kProbeBitsPerSecond) / *a.targetMbps * 100;
  // In a reverse test the far side sends and this machine's own intervals are the receiver's.
  const bool thisMachineReceives = reverse ? *reverse != 0 : a.direction == "download";

  if (const Json* end = raw ? member(*raw, "end") : nullptr) {
    const Json* sum = member(*end, "sum");
    const Json* sent = member(*end, "sum_sent");
    const Json* received = member(*end, "sum_received");
    if (sent) a.sentMbps = mbpsAt(*sent, "bits_per_second");
    if (received) a.receivedMbps = mbpsAt(*received, "bits_per_second");
    if (sum) {
      a.lossPercent = numberAt(*sum, "lost_percent");
      a.jitterMs = numberAt(*sum, "jitter_ms");
      if (!a.receivedMbps && thisMachineReceives) {
        a.receivedMbps = mbpsAt(*sum, "bits_per_second");
      }
    }
  }

  std::vector<TextInterval> farSide;
  if (auto serverText = raw ? stringAt(*raw, "server_output_text") : std::nullopt) {
    farSide = parseIntervalText(*serverText);
  }
  if (const Json* list = raw ? member(*raw, "intervals") : nullptr; list && list->is_array()) {
    for (size_t i = 0; i < list->size(); ++i) {
      const Json* sum = member((*list)[i], "sum");
      auto from = sum ? numberAt(*sum, "start") : std::nullopt;
      auto to = sum ? numberAt(*sum, "end") : std::nullopt;
      auto bits = sum ? numberAt(*sum, "bits_per_second") : std::nullopt;
      if (!from || !to || !bits || !within(*from, -kMaxSeconds, kMaxSeconds) ||
          !within(*to, -kMaxSeconds, kMaxSeconds) || !within(*bits, 0, kMaxBitsPerSecond)) {
        const std::string n = std::to_string(i + 1);
        return damaged(language, "iperf3 的第 " + n + " 个区间没有起止时间或码率",
                       "iperf3 interval " + n + " has no start, end or rate");
      }
      IntervalRow row;
      row.startSeconds = *from;
      row.endSeconds = *to;
      // The far side's lines are matched by position, as long as they cover the same second.
      const TextInterval* far = nullptr;
      if (i < farSide.size() && std::abs(farSide[i].startSeconds - *from) < 0.5) {
        far = &farSide[i];
      }
      if (thisMachineReceives) {
        row.receivedMbps = mbps(*bits);
        row.lossPercent = numberAt(*sum, "lost_percent");
        row.jitterMs = numberAt(*sum, "jitter_ms");
        if (far) row.sentMbps = far->mbps;
      } else {
        row.sentMbps = mbps(*bits);
        if (far) {
          row.receivedMbps = far->mbps;
          row.lossPercent = far->lossPercent;
          row.jitterMs = far->jitterMs;
        }
      }
      joinSamples(row, a.loadSamples);
      a.intervals.push_back(row);
    }
  }
  if (thisMachineReceives) {
    a.receiverSide = ReceiverSide::kThisMachine;
  } else if (!farSide.empty()) {
    a.receiverSide = ReceiverSide::kServerText;
  }

  if (a.kind == RunKind::kCompleted && a.lossPercent && within(*a.lossPercent, 0, 100)) {
    a.lossGrade = gradeForLoss(*a.lossPercent);
  }
  if (a.delayGrade) {
    a.grade = a.delayGrade;
    a.gradeSetBy = GradeSource::kDelay;
    if (a.lossGrade) {
      a.grade = worseGrade(*a.delayGrade, *a.lossGrade);
      a.gradeSetBy = *a.lossGrade == *a.delayGrade  ? GradeSource::kBoth
                     : *a.lossGrade > *a.delayGrade ? GradeSource::kLoss
                                                    : GradeSource::kDelay;
    }
  }

  // A load median below the idle median means no queue, not a negative one.
  if (a.receivedMbps && a.addedMedianMs) {
    a.standingQueueKB = std::max(0.0, *a.addedMedianMs) / 1000 * *a.receivedMbps * 1e6 / 8 / 1e3;
  }

  auto& doubts = a.doubts;
  if (a.idle && a.idle->samples < kMinIdleSamples) {
    doubts.push_back({DoubtKind::kFewIdleSamples, 0, a.idle->samples, kMinIdleSamples});
  }
  if (a.load && a.load->samples < kMinLoadSamples) {
    doubts.push_back({DoubtKind::kFewLoadSamples, 0, a.load->samples, kMinLoadSamples});
  }
  if (a.idle) {
    // The P90, not the P95: of 15 idle probes the P95 is the slowest, and one late wake-up of
    // the sender does not make a path noisy.
    std::vector<double> idleRtts = rttsOf(a.idleSamples);
    std::sort(idleRtts.begin(), idleRtts.end());
    const double spread = nearestRank(idleRtts, 90) - a.idle->medianMs;
    if (spread > std::max(kNoisyIdleMs, kNoisyIdleShare * a.idle->medianMs)) {
      doubts.push_back({DoubtKind::kNoisyIdle, spread, 0, 0});
    }
  }
  if (a.probeSessionOpened && a.probeSharePercent && *a.probeSharePercent > kMaxProbeSharePercent) {
    doubts.push_back({DoubtKind::kProbesLoadTheLink, *a.probeSharePercent, 0, 0});
  }
  if (a.kind == RunKind::kCancelledLoad && a.load) {
    doubts.push_back(
        {DoubtKind::kPartialLoad, a.iperfSeconds.value_or(0), 0, a.durationSeconds.value_or(0)});
  }

  // Without both instants, the idle phase is taken to end one probe interval after its last
  // probe.
  a.idleLeadSeconds = kProbeIntervalSeconds;
  for (const auto& p : a.idleSamples) {
    a.idleLeadSeconds = std::max(a.idleLeadSeconds, p.timeSeconds + kProbeIntervalSeconds);
  }
  for (double t : a.idleLostTimes) {
    a.idleLeadSeconds = std::max(a.idleLeadSeconds, t + kProbeIntervalSeconds);
  }
  std::optional<double> idleStart;
  if (idleProbe != nullptr)
    idleStart = parseUtcInstant(stringAt(*idleProbe, "startedAt").value_or(""));
  if (idleStart && iperfStart && *iperfStart > *idleStart && *iperfStart - *idleStart < 60) {
    a.idleLeadSeconds = *iperfStart - *idleStart;
  }
  // The zero instant (year 1) stands for a time never set.
  if (idleStart && *idleStart > 0) {
    a.beganAt = idleStart;
  } else if (iperfStart && *iperfStart > 0) {
    a.beganAt = iperfStart;
  }
  a.diagnosis = diagnoseRun(a, language);
  return a;
}

Result<RunAnalysis> analyzeReportFile(const std::string& path, Language language) {
  const bool zh = language == Language::kChinese;
  // The name is UTF-8; a path built from char8_t keeps it so on every system.
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return Error((zh ? "无法读取：" : "cannot read it: ") + ec.message());
  if (size > kMaxReportBytes) return Error(zh ? "文件太大，不是报告" : "too large for a report");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(zh ? "无法打开" : "cannot open it");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error(zh ? "无法读取" : "cannot read it");
  return analyzeReport(text.str(), language);
}

}  // namespace vantor::report
