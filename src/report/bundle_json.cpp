// The report records' initial values and their JSON text: fixed member order, two-space
// indentation, web-safe string escapes, shortest floats and RFC 3339 UTC instants.
#include <cassert>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "json/json.h"
#include "platform/unicode.h"
#include "report/bundle.h"
#include "report/float_text.h"

namespace vantor {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date (year 0 is 1 BC).
struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// Counts in years that start on 1 March, so the leap day falls last and month lengths follow one
// formula. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year, month
// index 10, which gives 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  // Division truncates toward zero, so a negative count is lowered first to get the floor. Day -1
  // falls in era -1 as its day 146096, which keeps dayOfEra within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day
  // alone: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // January and February belong to the March-based year that began the calendar year before, hence
  // the added one.
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Builds the document text; the first failure is kept and later output is moot.
class Writer {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // Starts the next member of the open object: its quoted name, a colon and one space.
  void key(std::string_view name) {
    element();
    out_ += '"';
    // The name is written unescaped, so it must hold no quote, backslash or control character.
    out_ += name;
    out_ += "\": ";
  }

  // Starts the next element of the open array, or the next member of the open object.
  void element() {
    assert(!empty_.empty());
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    newline(empty_.size());
  }

  void string(std::string_view text);
  void integer(std::int64_t v) { out_ += std::to_string(v); }
  void number(double v);
  void instant(const Instant& t);
  void null() { out_ += "null"; }

  // Checks and re-indents text that is already JSON. The current depth is passed on so that nested
  // lines fit their place in the document.
  void rawValue(std::string_view json) {
    if (!json::appendIndented(out_, json, static_cast<int>(empty_.size())).ok()) {
      fail("json: rawIperf is not one valid JSON value");
    }
  }

  // Consumes the writer, and expects every opened container to be closed. A failure takes
  // precedence over whatever text was built.
  Result<std::string> finish() && {
    assert(empty_.empty());
    if (failure_) return *failure_;
    return std::move(out_);
  }

 private:
  void open(char bracket) {
    out_ += bracket;
    empty_.push_back(true);
  }

  void close(char bracket) {
    // Read before the pop, which discards it. The pop in turn precedes the line break, so the
    // bracket lines up with the parent's level; an empty container stays on one line, as [] or {}.
    const bool wasEmpty = empty_.back();
    empty_.pop_back();
    if (!wasEmpty) newline(empty_.size());
    out_ += bracket;
  }

  void newline(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
  }

  void fail(std::string message) {
    if (!failure_) failure_ = Error(std::move(message));
  }

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  std::optional<Error> failure_;
};

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Invalid input becomes the replacement character and the loop goes on, so bad UTF-8 never
    // fails the document. The loop relies on a width of at least 1 to end.
    const DecodedRune r = decodeRune(text, pos);
    if (!r.valid) {
      appendUtf8(out_, kReplacementChar);
    } else if (r.cp == '"' || r.cp == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(r.cp);
    } else if (r.cp == '\b') {
      out_ += "\\b";
    } else if (r.cp == '\t') {
      out_ += "\\t";
    } else if (r.cp == '\n') {
      out_ += "\\n";
    } else if (r.cp == '\f') {
      out_ += "\\f";
    } else if (r.cp == '\r') {
      out_ += "\\r";
    } else if (r.cp < 0x20 || r.cp == '<' || r.cp == '>' || r.cp == '&') {
      out_ += "\\u00";
      out_ += kHex[r.cp >> 4];
      out_ += kHex[r.cp & 0xF];
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // These two separators are legal in JSON strings, but older JavaScript treats them as line
      // ends inside a string literal.
      out_ += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_ += text.substr(pos, r.width);
    }
    pos += r.width;
  }
  out_ += '"';
}

void Writer::number(double v) {
  // JSON has no spelling for NaN or the infinities. NaN is tested first below because it compares
  // false with 0 and would be reported as -Inf.
  if (!std::isfinite(v)) {
    fail(std::string("json: unsupported value: ") +
         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    return;
  }
  out_ += jsonFloatText(v);
}

void Writer::instant(const Instant& t) {
  assert(t.nanos >= 0 && t.nanos < 1'000'000'000);
  std::int64_t days = t.unixSeconds / 86400;
  std::int64_t secondOfDay = t.unixSeconds % 86400;
  // The remainder takes the sign of the dividend, so times before 1970 borrow a day: -1 second
  // becomes day -1, second 86399, or 1969-12-31T23:59:59Z.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days -= 1;
  }
  const CivilDate date = civilFromDays(days);
  // RFC 3339 years have exactly four digits. Returning here also keeps the narrowing cast of the
  // year below in range.
  if (date.year < 0 || date.year > 9999) {
    fail("json: instant year outside of range [0,9999]");
    return;
  }
  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year),
                    date.month, date.day, static_cast<int>(secondOfDay / 3600),
                    static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
  out_.append(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    // Nine digits, then trailing zeros are dropped: 120000000 gives ".12". Since nanos is not
    // zero, the trimming stops at a digit before it can reach the dot.
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    while (buf[n - 1] == '0') --n;
    out_.append(buf, static_cast<std::size_t>(n));
  }
  out_ += "Z\"";
}

void writeSummary(Writer& w, const RTTSummary& s) {
  w.beginObject();
  w.key("min");
  w.number(s.Min);
  w.key("avg");
  w.number(s.Avg);
  w.key("p95");
  w.number(s.P95);
  w.key("max");
  w.number(s.Max);
  w.key("samples");
  w.integer(s.Samples);
  w.endObject();
}

// The caller has already written the member's name, so a value must follow even when there is no
// summary.
void writeOptionalSummary(Writer& w, const std::optional<RTTSummary>& s) {
  if (s) {
    writeSummary(w, *s);
  } else {
    w.null();
  }
}

void writeSamples(Writer& w, const std::vector<RTTSample>& samples) {
  w.beginArray();
  for (const RTTSample& s : samples) {
    // Array values need this call for their comma and line break; inside an object, key() makes
    // it.
    w.element();
    w.beginObject();
    w.key("timeSeconds");
    w.number(s.TimeSeconds);
    w.key("rttMs");
    w.number(s.RTTMs);
    w.key("seq");
    w.integer(s.Sequence);
    w.key("phase");
    w.string(s.Phase);
    w.endObject();
  }
  w.endArray();
}

void writeProbe(Writer& w, const ProbeMetadata& m) {
  w.beginObject();
  w.key("protocol");
  w.string(m.Protocol);
  w.key("host");
  w.string(m.Host);
  w.key("port");
  w.integer(m.Port);
  w.key("packetSize");
  w.integer(m.PacketSize);
  w.key("startedAt");
  w.instant(m.StartedAt);
  w.key("endedAt");
  w.instant(m.EndedAt);
  w.key("timeBasis");
  w.string(m.TimeBasis);
  w.key("phaseDefinition");
  w.string(m.PhaseDefinition);
  w.key("sent");
  w.integer(m.Sent);
  w.key("received");
  w.integer(m.Received);
  w.key("sendErrors");
  w.integer(m.SendErrors);
  w.key("replyTimeoutMs");
  w.integer(m.ReplyTimeoutMs);
  w.key("lost");
  w.integer(m.Lost);
  w.key("lossPercent");
  if (m.LossPercent) {
    w.number(*m.LossPercent);
  } else {
    w.null();
  }
  if (!m.Error.empty()) {
    w.key("error");
    w.string(m.Error);
  }
  w.endObject();
}

}  // namespace

ProbeMetadata missingProbe(const std::string& host, std::int64_t port, const Instant& startedAt,
                           const Instant& endedAt, const std::string& reason) {
  // Starts from the defaults, not blank(), so the packet size stays 1200 and the loss percentage
  // stays absent, written as null instead of 0.
  ProbeMetadata m;
  m.Host = host;
  m.Port = port;
  m.StartedAt = startedAt.wallOnly();
  m.EndedAt = endedAt.wallOnly();
  m.Error = reason;
  return m;
}

// Failures are not checked between members; the writer holds the first one until finish() returns
// it.
Result<std::string> serializeBundle(const ProbeBundle& b) {
  Writer w;
  w.beginObject();
  w.key("schema");
  w.string(b.Schema);
  w.key("clientVersion");
  w.string(b.ClientVersion);
  w.key("status");
  w.string(b.Status);
  w.key("nodeId");
  w.string(b.NodeID);
  w.key("direction");
  w.string(b.Direction);
  w.key("rawIperf");
  if (b.RawIperf) {
    w.rawValue(*b.RawIperf);
  } else {
    w.null();
  }
  w.key("iperfWindow");
  w.beginObject();
  w.key("startedAt");
  w.instant(b.IperfWindow.StartedAt);
  w.key("endedAt");
  w.instant(b.IperfWindow.EndedAt);
  w.endObject();
  w.key("rtt");
  writeOptionalSummary(w, b.RTT);
  w.key("rttSamples");
  writeSamples(w, b.RTTSamples);
  w.key("probe");
  writeProbe(w, b.Probe);
  if (b.IdleRTT) {
    w.key("idleRtt");
    writeSummary(w, *b.IdleRTT);
  }
  // Tests presence, not content: an empty list is still written as [], while an absent one leaves
  // the member out.
  if (b.IdleRTTSamples) {
    w.key("idleRttSamples");
    writeSamples(w, *b.IdleRTTSamples);
  }
  if (b.IdleProbe) {
    w.key("idleProbe");
    writeProbe(w, *b.IdleProbe);
  }
  if (!b.Error.empty()) {
    w.key("error");
    w.string(b.Error);
  }
  w.key("notes");
  w.beginArray();
  for (const std::string& note : b.Notes) {
    w.element();
    w.string(note);
  }
  w.endArray();
  w.endObject();
  return std::move(w).finish();
}

}  // namespace vantor
