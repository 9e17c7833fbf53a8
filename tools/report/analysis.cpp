// Reading a report document and computing its analysis.
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantor::report {
namespace {

using Json = nlohmann::json;

// Bounds of the values drawn and summed: far beyond any real run (probes time out after 2 s,
// runs last a minute), they keep a hostile file from producing infinities or endless axes.
constexpr double kMaxSeconds = 1e6;
constexpr double kMaxMs = 1e6;
constexpr double kMaxBitsPerSecond = 1e13;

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

Error damaged(std::string_view what) { return Error("damaged report: " + std::string(what)); }

// Nearest rank: the k-th smallest of `sorted` with k = ceil(percent × n / 100), at least 1.
double nearestRank(const std::vector<double>& sorted, int percent) {
  const size_t n = sorted.size();
  size_t k = (static_cast<size_t>(percent) * n + 99) / 100;
  if (k == 0) k = 1;
  return sorted[k - 1];
}

Result<std::vector<RttPoint>> readSamples(const Json& doc, std::string_view key) {
  const Json* list = member(doc, key);
  if (list == nullptr || !list->is_array()) {
    return damaged("\"" + std::string(key) + "\" is not a list");
  }
  std::vector<RttPoint> points;
  points.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& sample = (*list)[i];
    auto time = numberAt(sample, "timeSeconds");
    auto rtt = numberAt(sample, "rttMs");
    if (!time || !rtt || !within(*time, -kMaxSeconds, kMaxSeconds) || !within(*rtt, 0, kMaxMs)) {
      return damaged("\"" + std::string(key) + "\" element " + std::to_string(i + 1) +
                     " has no valid \"timeSeconds\" and \"rttMs\"");
    }
    points.push_back({*time, *rtt});
  }
  return points;
}

std::vector<double> rttsOf(const std::vector<RttPoint>& points) {
  std::vector<double> rtts;
  rtts.reserve(points.size());
  for (const auto& p : points) rtts.push_back(p.rttMs);
  return rtts;
}

struct PhaseCounts {
  int64_t sent = 0;
  int64_t lost = 0;
  std::optional<double> lossPercent;
};

Result<PhaseCounts> readCounts(const Json& doc, std::string_view key) {
  const Json* probe = member(doc, key);
  auto sent = probe ? integerAt(*probe, "sent") : std::nullopt;
  auto lost = probe ? integerAt(*probe, "lost") : std::nullopt;
  if (!sent || !lost) return damaged("\"" + std::string(key) + "\" has no probe counts");
  return PhaseCounts{*sent, *lost, numberAt(*probe, "lossPercent")};
}

double mbps(double bitsPerSecond) { return bitsPerSecond / 1e6; }

std::optional<double> mbpsAt(const Json& object, std::string_view key) {
  auto bits = numberAt(object, key);
  if (!bits || !within(*bits, 0, kMaxBitsPerSecond)) return std::nullopt;
  return mbps(*bits);
}

std::string fixed1(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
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

Result<RunAnalysis> analyzeReport(std::string_view text) {
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error("not a JSON document");
  auto schema = stringAt(doc, "schema");
  if (!schema) return Error("not a report: it has no \"schema\"");
  if (*schema != kReportSchema) {
    return Error("unknown report schema \"" + *schema + "\" (this tool reads \"" +
                 std::string(kReportSchema) + "\")");
  }
  auto status = stringAt(doc, "status");
  if (!status) return damaged("no \"status\"");
  if (*status != "completed") {
    std::string message = "the run did not complete (status \"" + *status + "\")";
    if (auto why = stringAt(doc, "error"); why && !why->empty()) message += ": " + *why;
    return Error(message);
  }
  const Json* raw = member(doc, "rawIperf");
  if (raw == nullptr || raw->is_null()) return Error("the report holds no iperf3 report");
  if (!raw->is_object()) return damaged("\"rawIperf\" is not an object");

  RunAnalysis a;
  a.nodeId = stringAt(doc, "nodeId").value_or("");
  a.direction = stringAt(doc, "direction").value_or("");
  if (const Json* window = member(doc, "iperfWindow")) {
    a.startedAt = stringAt(*window, "startedAt").value_or("");
  }

  auto loadSamples = readSamples(doc, "rttSamples");
  if (!loadSamples) return loadSamples.error();
  if (member(doc, "idleRttSamples") == nullptr) {
    return Error("no idle RTT samples: the probe session never opened");
  }
  auto idleSamples = readSamples(doc, "idleRttSamples");
  if (!idleSamples) return idleSamples.error();
  if (idleSamples->empty() || loadSamples->empty()) {
    return Error("no RTT samples to compare (" + std::to_string(idleSamples->size()) + " idle, " +
                 std::to_string(loadSamples->size()) + " under load)");
  }
  a.idleSamples = std::move(*idleSamples);
  a.loadSamples = std::move(*loadSamples);
  a.idle = *rttStats(rttsOf(a.idleSamples));
  a.load = *rttStats(rttsOf(a.loadSamples));
  a.addedMedianMs = a.load.medianMs - a.idle.medianMs;
  a.addedP95Ms = a.load.p95Ms - a.idle.medianMs;
  if (a.load.medianMs > 0) a.loadRpm = 60000 / a.load.medianMs;
  if (a.idle.medianMs > 0) a.idleRpm = 60000 / a.idle.medianMs;

  auto idleCounts = readCounts(doc, "idleProbe");
  if (!idleCounts) return idleCounts.error();
  auto loadCounts = readCounts(doc, "probe");
  if (!loadCounts) return loadCounts.error();
  a.idleProbesSent = idleCounts->sent;
  a.idleProbesLost = idleCounts->lost;
  a.idleProbeLossPercent = idleCounts->lossPercent;
  a.loadProbesSent = loadCounts->sent;
  a.loadProbesLost = loadCounts->lost;
  a.loadProbeLossPercent = loadCounts->lossPercent;

  auto& reasons = a.lowConfidenceReasons;
  if (a.idle.samples < 10) {
    reasons.push_back("only " + std::to_string(a.idle.samples) + " idle samples (fewer than 10)");
  }
  if (a.load.samples < 20) {
    reasons.push_back("only " + std::to_string(a.load.samples) +
                      " samples under load (fewer than 20)");
  }
  auto lossReason = [&](std::string_view phase, const PhaseCounts& c) {
    if (c.lossPercent && *c.lossPercent > 5) {
      reasons.push_back(std::string(phase) + " probe loss " + fixed1(*c.lossPercent) + " % (" +
                        std::to_string(c.lost) + " of " + std::to_string(c.sent) +
                        ") is above 5 %");
    }
  };
  lossReason("idle", *idleCounts);
  lossReason("load", *loadCounts);

  const Json* start = member(*raw, "start");
  const Json* testStart = start ? member(*start, "test_start") : nullptr;
  std::optional<int64_t> reverse;
  if (testStart != nullptr) {
    if (auto target = mbpsAt(*testStart, "target_bitrate"); target && *target > 0) {
      a.targetMbps = target;
    }
    a.durationSeconds = integerAt(*testStart, "duration");
    reverse = integerAt(*testStart, "reverse");
  }
  if (a.targetMbps) {
    a.probeSharePercent = mbps(kProbeBitsPerSecond) / *a.targetMbps * 100;
    a.probeShareWarning = *a.probeSharePercent > 5;
  }
  // In a reverse test the far side sends and this machine's own intervals are the receiver's.
  const bool thisMachineReceives = reverse ? *reverse != 0 : a.direction == "download";

  if (const Json* end = member(*raw, "end")) {
    const Json* sum = member(*end, "sum");
    const Json* sent = member(*end, "sum_sent");
    const Json* received = member(*end, "sum_received");
    if (sent) a.sentMbps = mbpsAt(*sent, "bits_per_second");
    if (received) a.achievedMbps = mbpsAt(*received, "bits_per_second");
    if (sum) {
      a.lossPercent = numberAt(*sum, "lost_percent");
      a.jitterMs = numberAt(*sum, "jitter_ms");
      if (!a.achievedMbps && thisMachineReceives) {
        a.achievedMbps = mbpsAt(*sum, "bits_per_second");
      }
    }
  }

  std::vector<TextInterval> farSide;
  if (auto serverText = stringAt(*raw, "server_output_text")) {
    farSide = parseIntervalText(*serverText);
  }
  if (const Json* list = member(*raw, "intervals"); list && list->is_array()) {
    for (size_t i = 0; i < list->size(); ++i) {
      const Json* sum = member((*list)[i], "sum");
      auto from = sum ? numberAt(*sum, "start") : std::nullopt;
      auto to = sum ? numberAt(*sum, "end") : std::nullopt;
      auto bits = sum ? numberAt(*sum, "bits_per_second") : std::nullopt;
      if (!from || !to || !bits || !within(*from, -kMaxSeconds, kMaxSeconds) ||
          !within(*to, -kMaxSeconds, kMaxSeconds) || !within(*bits, 0, kMaxBitsPerSecond)) {
        return damaged("iperf3 interval " + std::to_string(i + 1) + " has no start, end or rate");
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
    a.receiverSource = "this machine's own iperf3 intervals";
  } else if (!farSide.empty()) {
    a.receiverSource = "the server's output text inside the iperf3 report";
  } else {
    a.receiverSource =
        "not in the report per second (only the sender's intervals); whole-test loss and "
        "jitter from the server's summary";
  }

  // A load median below the idle median means no queue, not a negative one.
  if (a.achievedMbps) {
    a.standingQueueKB = std::max(0.0, a.addedMedianMs) / 1000 * *a.achievedMbps * 1e6 / 8 / 1e3;
  }

  // Without both instants, the idle phase is taken to end one probe interval after its last
  // probe.
  a.idleLeadSeconds = 0.2;
  for (const auto& p : a.idleSamples) {
    a.idleLeadSeconds = std::max(a.idleLeadSeconds, p.timeSeconds + 0.2);
  }
  if (const Json* idleProbe = member(doc, "idleProbe")) {
    auto idleStartText = stringAt(*idleProbe, "startedAt");
    auto idleStart = idleStartText ? parseUtcInstant(*idleStartText) : std::nullopt;
    auto iperfStart = parseUtcInstant(a.startedAt);
    if (idleStart && iperfStart && *iperfStart > *idleStart && *iperfStart - *idleStart < 60) {
      a.idleLeadSeconds = *iperfStart - *idleStart;
    }
  }
  return a;
}

}  // namespace vantor::report
