// The report records: initial values, missingProbe, and the exact JSON text of a document.
#include "report/bundle.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "json/json.h"

namespace vantor {
namespace {

// The goldens spell this second as 06:05:04Z, and the timesecs number in kIperfOutput repeats it
// as plain text, so changing it means changing those strings as well.
constexpr std::int64_t kStart = 1740809104;  // 2025-03-01T06:05:04Z

// Leaves the monotonic reading empty. The nanoseconds count forward from the second even before
// 1970, so at(-1, 500'000'000) is half a second before the epoch and prints as 23:59:59.5Z.
Instant at(std::int64_t unixSeconds, std::int32_t nanos = 0) {
  return Instant{unixSeconds, nanos, std::nullopt};
}

// iperf3's own layout: tabs, a tab after each colon, arrays of objects opened on one line.
constexpr std::string_view kIperfOutput =
    "{\n"
    "\t\"start\":\t{\n"
    "\t\t\"connected\":\t[],\n"
    "\t\t\"version\":\t\"iperf 3.16\",\n"
    "\t\t\"timestamp\":\t{\n"
    "\t\t\t\"timesecs\":\t1740809104\n"
    "\t\t},\n"
    "\t\t\"test_start\":\t{\n"
    "\t\t\t\"protocol\":\t\"UDP\",\n"
    "\t\t\t\"blksize\":\t1200\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"intervals\":\t[{\n"
    "\t\t\t\"streams\":\t[{\n"
    "\t\t\t\t\t\"bits_per_second\":\t2.5000123E+07,\n"
    "\t\t\t\t\t\"omitted\":\tfalse\n"
    "\t\t\t\t}],\n"
    "\t\t\t\"sum\":\t{},\n"
    "\t\t\t\"nested\":\t[[], [{}], {\"a\": []}]\n"
    "\t\t}],\n"
    "\t\"end\":\t{\n"
    "\t\t\"sum\":\t{\n"
    "\t\t\t\"jitter_ms\":\t0.0123000,\n"
    "\t\t\t\"lost_percent\":\t0,\n"
    "\t\t\t\"sender\":\tnull\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"end\":\t{},\n"
    "\t\"title\":\t\"a<b>&c \\u00e9 \\\"q\\\" \xe4\xb8\xad\xe6\x96\x87\"\n"
    "}\n";

// Protocol, packet size, time basis, phase definition, reply timeout and send errors are left at
// the initial values of ProbeMetadata, so the golden text of "probe" checks those defaults too.
// The counts agree with each other, 4 sent = 3 received + 1 lost = 25 percent, but they are set by
// hand and nothing here computes them.
ProbeMetadata loadProbe() {
  ProbeMetadata m;
  m.Host = "127.0.0.1";
  m.Port = 58761;
  m.StartedAt = at(kStart);
  m.EndedAt = at(kStart + 12, 120'000'000);
  m.Sent = 4;
  m.Received = 3;
  m.Lost = 1;
  m.LossPercent = 25;
  return m;
}

// Fills each optional member, so that the golden document shows all of them in order. Status is
// left alone and comes out as "failed". SerialisationFailures starts from this bundle as well, so
// it must serialise without error, or those cases would fail for the wrong reason.
ProbeBundle fullBundle() {
  ProbeBundle b;
  b.NodeID = "chongqing";
  b.Direction = "upload";
  b.RawIperf = std::string(kIperfOutput);
  b.IperfWindow = {at(kStart), at(kStart + 12, 120'000'000)};
  // The figures are picked for their text and not as a plausible summary: 1e-7 and 1.5e21 take the
  // exponent form, 0.5 and 25 the plain one. A p95 below the average also shows that the values
  // are written as given, with no check of their order.
  b.RTT = RTTSummary{0.5, 25, 1e-7, 1.5e21, 3};
  b.RTTSamples = {{0, 12.25, 7, "load"}, {0.2, 30, 8, "load"}, {0.4, 0.5, 9, "load"}};
  b.Probe = loadProbe();
  b.IdleRTT = RTTSummary{10, 10.5, 11, 11, 2};
  b.IdleRTTSamples = std::vector<RTTSample>{{0, 10, 1, "idle"}, {0.2, 11, 2, "idle"}};
  ProbeMetadata idle;
  idle.Host = "127.0.0.1";
  idle.Port = 58761;
  idle.StartedAt = at(kStart - 3);
  idle.EndedAt = at(kStart);
  // Must be set for an idle probe, since the initial phase definition is the one for the load
  // phase, as the "probe" object of the golden shows.
  idle.PhaseDefinition = kPhaseDefinitionIdle;
  idle.Sent = 2;
  idle.Received = 2;
  idle.LossPercent = 0;
  b.IdleProbe = idle;
  // Mixes characters that are escaped in the output (<, > and &) with Chinese text that is written
  // as it is.
  b.Error = "iperf3 <失败> & 退出";
  return b;
}

// The end of both golden documents. The tests never set the notes, so the serialiser supplies
// them. The text stops at the closing brace without a line feed, which writeBundle adds when it
// writes the file.
constexpr std::string_view kNotesJson =
    "  \"notes\": [\n"
    "    \"RTT 来自独立 1200 字节 UDP echo；端口不同于 iperf3。\",\n"
    "    \"测速期间指 iperf3 子进程开始至退出，包含控制连接开销。\",\n"
    "    \"探针未在 2000ms 内返回计为回显超时；不是单方向的 UDP 数据流丢包。\"\n"
    "  ]\n"
    "}";

TEST(Bundle, FullDocumentGolden) {
  const auto text = serializeBundle(fullBundle());
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema\": \"calvexa-iperf3-rtt/v1\",\n"
            "  \"clientVersion\": \"0.2.0\",\n"
            "  \"status\": \"failed\",\n"
            "  \"nodeId\": \"chongqing\",\n"
            "  \"direction\": \"upload\",\n"
            "  \"rawIperf\": {\n"
            "    \"start\": {\n"
            "      \"connected\": [],\n"
            "      \"version\": \"iperf 3.16\",\n"
            "      \"timestamp\": {\n"
            "        \"timesecs\": 1740809104\n"
            "      },\n"
            "      \"test_start\": {\n"
            "        \"protocol\": \"UDP\",\n"
            "        \"blksize\": 1200\n"
            "      }\n"
            "    },\n"
            "    \"intervals\": [\n"
            "      {\n"
            "        \"streams\": [\n"
            "          {\n"
            "            \"bits_per_second\": 2.5000123E+07,\n"
            "            \"omitted\": false\n"
            "          }\n"
            "        ],\n"
            "        \"sum\": {},\n"
            "        \"nested\": [\n"
            "          [],\n"
            "          [\n"
            "            {}\n"
            "          ],\n"
            "          {\n"
            "            \"a\": []\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ],\n"
            "    \"end\": {\n"
            "      \"sum\": {\n"
            "        \"jitter_ms\": 0.0123000,\n"
            "        \"lost_percent\": 0,\n"
            "        \"sender\": null\n"
            "      }\n"
            "    },\n"
            "    \"end\": {},\n"
            "    \"title\": \"a\\u003cb\\u003e\\u0026c \\u00e9 \\\"q\\\" 中文\"\n"
            "  },\n"
            "  \"iperfWindow\": {\n"
            "    \"startedAt\": \"2025-03-01T06:05:04Z\",\n"
            "    \"endedAt\": \"2025-03-01T06:05:16.12Z\"\n"
            "  },\n"
            "  \"rtt\": {\n"
            "    \"min\": 0.5,\n"
            "    \"avg\": 25,\n"
            "    \"p95\": 1e-7,\n"
            "    \"max\": 1.5e+21,\n"
            "    \"samples\": 3\n"
            "  },\n"
            "  \"rttSamples\": [\n"
            "    {\n"
            "      \"timeSeconds\": 0,\n"
            "      \"rttMs\": 12.25,\n"
            "      \"seq\": 7,\n"
            "      \"phase\": \"load\"\n"
            "    },\n"
            "    {\n"
            "      \"timeSeconds\": 0.2,\n"
            "      \"rttMs\": 30,\n"
            "      \"seq\": 8,\n"
            "      \"phase\": \"load\"\n"
            "    },\n"
            "    {\n"
            "      \"timeSeconds\": 0.4,\n"
            "      \"rttMs\": 0.5,\n"
            "      \"seq\": 9,\n"
            "      \"phase\": \"load\"\n"
            "    }\n"
            "  ],\n"
            "  \"probe\": {\n"
            "    \"protocol\": \"PRT1\",\n"
            "    \"host\": \"127.0.0.1\",\n"
            "    \"port\": 58761,\n"
            "    \"packetSize\": 1200,\n"
            "    \"startedAt\": \"2025-03-01T06:05:04Z\",\n"
            "    \"endedAt\": \"2025-03-01T06:05:16.12Z\",\n"
            "    \"timeBasis\": \"monotonic\",\n"
            "    \"phaseDefinition\": \"iperf-process-start-to-exit-including-control\",\n"
            "    \"sent\": 4,\n"
            "    \"received\": 3,\n"
            "    \"sendErrors\": 0,\n"
            "    \"replyTimeoutMs\": 2000,\n"
            "    \"lost\": 1,\n"
            "    \"lossPercent\": 25\n"
            "  },\n"
            "  \"idleRtt\": {\n"
            "    \"min\": 10,\n"
            "    \"avg\": 10.5,\n"
            "    \"p95\": 11,\n"
            "    \"max\": 11,\n"
            "    \"samples\": 2\n"
            "  },\n"
            "  \"idleRttSamples\": [\n"
            "    {\n"
            "      \"timeSeconds\": 0,\n"
            "      \"rttMs\": 10,\n"
            "      \"seq\": 1,\n"
            "      \"phase\": \"idle\"\n"
            "    },\n"
            "    {\n"
            "      \"timeSeconds\": 0.2,\n"
            "      \"rttMs\": 11,\n"
            "      \"seq\": 2,\n"
            "      \"phase\": \"idle\"\n"
            "    }\n"
            "  ],\n"
            "  \"idleProbe\": {\n"
            "    \"protocol\": \"PRT1\",\n"
            "    \"host\": \"127.0.0.1\",\n"
            "    \"port\": 58761,\n"
            "    \"packetSize\": 1200,\n"
            "    \"startedAt\": \"2025-03-01T06:05:01Z\",\n"
            "    \"endedAt\": \"2025-03-01T06:05:04Z\",\n"
            "    \"timeBasis\": \"monotonic\",\n"
            "    \"phaseDefinition\": \"baseline-before-iperf\",\n"
            "    \"sent\": 2,\n"
            "    \"received\": 2,\n"
            "    \"sendErrors\": 0,\n"
            "    \"replyTimeoutMs\": 2000,\n"
            "    \"lost\": 0,\n"
            "    \"lossPercent\": 0\n"
            "  },\n"
            "  \"error\": \"iperf3 \\u003c失败\\u003e \\u0026 退出\",\n" +
                std::string(kNotesJson));
}

// A run without a probe session: no idle members, null rtt and rawIperf, an empty sample list,
// and the load probe described by missingProbe.
TEST(Bundle, MissingProbeDocumentGolden) {
  // RawIperf, RTT and the window are not set: the first two are written as null, and the window as
  // year 1, the text of a default Instant. The sample list is not optional, so it is written as
  // [].
  ProbeBundle b;
  b.NodeID = "japan-mac";
  b.Direction = "download";
  // Start and end are the same instant because no probing took place. The loss percentage is null
  // and not 0, as nothing was sent, and the reason appears as the probe's own "error" member,
  // separate from the error of the document.
  b.Probe = missingProbe("192.0.2.1", 58761, at(kStart), at(kStart), "context canceled");
  b.Error = "已取消";
  const auto text = serializeBundle(b);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema\": \"calvexa-iperf3-rtt/v1\",\n"
            "  \"clientVersion\": \"0.2.0\",\n"
            "  \"status\": \"failed\",\n"
            "  \"nodeId\": \"japan-mac\",\n"
            "  \"direction\": \"download\",\n"
            "  \"rawIperf\": null,\n"
            "  \"iperfWindow\": {\n"
            "    \"startedAt\": \"0001-01-01T00:00:00Z\",\n"
            "    \"endedAt\": \"0001-01-01T00:00:00Z\"\n"
            "  },\n"
            "  \"rtt\": null,\n"
            "  \"rttSamples\": [],\n"
            "  \"probe\": {\n"
            "    \"protocol\": \"PRT1\",\n"
            "    \"host\": \"192.0.2.1\",\n"
            "    \"port\": 58761,\n"
            "    \"packetSize\": 1200,\n"
            "    \"startedAt\": \"2025-03-01T06:05:04Z\",\n"
            "    \"endedAt\": \"2025-03-01T06:05:04Z\",\n"
            "    \"timeBasis\": \"monotonic\",\n"
            "    \"phaseDefinition\": \"iperf-process-start-to-exit-including-control\",\n"
            "    \"sent\": 0,\n"
            "    \"received\": 0,\n"
            "    \"sendErrors\": 0,\n"
            "    \"replyTimeoutMs\": 2000,\n"
            "    \"lost\": 0,\n"
            "    \"lossPercent\": null,\n"
            "    \"error\": \"context canceled\"\n"
            "  },\n"
            "  \"error\": \"已取消\",\n" +
                std::string(kNotesJson));
}

// The probe inside a new bundle is blank, with an empty protocol and packet size 0, unlike a
// ProbeMetadata declared on its own, which starts with "PRT1" and 1200. The expected text runs
// from "probe" straight on to "notes", so finding it also proves that no idle member and no error
// stands between them.
TEST(Bundle, NewDocumentHasBlankProbeAndNoOptionalMembers) {
  const auto text = serializeBundle(ProbeBundle{});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("  \"probe\": {\n"
                       "    \"protocol\": \"\",\n"
                       "    \"host\": \"\",\n"
                       "    \"port\": 0,\n"
                       "    \"packetSize\": 0,\n"
                       "    \"startedAt\": \"0001-01-01T00:00:00Z\",\n"
                       "    \"endedAt\": \"0001-01-01T00:00:00Z\",\n"
                       "    \"timeBasis\": \"\",\n"
                       "    \"phaseDefinition\": \"\",\n"
                       "    \"sent\": 0,\n"
                       "    \"received\": 0,\n"
                       "    \"sendErrors\": 0,\n"
                       "    \"replyTimeoutMs\": 0,\n"
                       "    \"lost\": 0,\n"
                       "    \"lossPercent\": null\n"
                       "  },\n"
                       "  \"notes\": ["),
            std::string::npos)
      << *text;
}

// Gives the names in the order objectMembers lists them, so the callers compare position as well
// as presence. The text must be a valid JSON object, since the result is unwrapped without a
// check.
std::vector<std::string> memberNames(const std::string& text) {
  std::vector<std::string> names;
  const auto members = json::objectMembers(text);
  for (const auto& m : members.value()) names.push_back(m.name);
  return names;
}

// Which top-level members appear for each shape of run; a present but empty idle sample list is
// written [] while an absent one is left out, and an empty error is left out.
TEST(Bundle, OptionalMembersByShape) {
  const std::vector<std::string> always = {"schema",     "clientVersion", "status",      "nodeId",
                                           "direction",  "rawIperf",      "iperfWindow", "rtt",
                                           "rttSamples", "probe"};
  // Puts the optional names between "probe" and "notes", in the order given: with({"idleRtt",
  // "error"}) ends in probe, idleRtt, error, notes. An optional member written at another place
  // therefore fails the comparison.
  const auto with = [&](std::vector<std::string> extra) {
    auto names = always;
    names.insert(names.end(), extra.begin(), extra.end());
    names.push_back("notes");
    return names;
  };

  // An idle phase in which all 15 probes went unanswered: the loss is known to be 100 percent, but
  // there is no round-trip time, so IdleRTT stays unset and "idleRtt" is left out.
  ProbeBundle idleWithoutEcho;
  idleWithoutEcho.Status = "completed";
  // Gives the optional an empty list. Without this call it would hold no value and the member
  // would be missing instead of [].
  idleWithoutEcho.IdleRTTSamples.emplace();
  ProbeMetadata idle;
  idle.PhaseDefinition = kPhaseDefinitionIdle;
  idle.Sent = 15;
  idle.Lost = 15;
  idle.LossPercent = 100;
  idle.Error = "此阶段未收到有效 UDP 回显，RTT 保持未知。";
  idleWithoutEcho.IdleProbe = idle;
  auto text = serializeBundle(idleWithoutEcho);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(memberNames(*text), with({"idleRttSamples", "idleProbe"}));
  EXPECT_NE(text->find("  \"idleRttSamples\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("    \"lossPercent\": 100,\n"
                       "    \"error\": \"此阶段未收到有效 UDP 回显，RTT 保持未知。\"\n"
                       "  },\n"),
            std::string::npos);

  // Sets the idle summary without idle samples or an idle probe, which shows that each of the
  // three members depends on its own field and they need not come as a group.
  ProbeBundle failed;
  failed.Error = "x";
  failed.IdleRTT = RTTSummary{1, 1, 1, 1, 1};
  text = serializeBundle(failed);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(memberNames(*text), with({"idleRtt", "error"}));

  text = serializeBundle(fullBundle());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(memberNames(*text), with({"idleRtt", "idleRttSamples", "idleProbe", "error"}));
}

// The text of the "nodeId" member of a document whose node id is `text`.
std::string encoded(const std::string& text) {
  // Only the node id is set, so each difference in the result comes from how that string is
  // encoded. The returned text keeps its surrounding quotes, which is why the expected values
  // contain them.
  ProbeBundle b;
  b.NodeID = text;
  const auto out = serializeBundle(b);
  EXPECT_TRUE(out.ok());
  return std::string(*json::lastMember(*json::objectMembers(*out), "nodeId"));
}

TEST(Bundle, StringEscapes) {
  // The input is a std::string so that it can hold a zero byte, given with its length of 4. Bytes
  // that are not valid UTF-8 each become one U+FFFD: two for the cut-short e4 b8 or the overlong
  // c0 af, three for the surrogate ed a0 80. A genuine U+FFFD passes unchanged. U+2028 and U+2029
  // are escaped but the next character, U+202A, is not. The literals around "b" are split because
  // b would otherwise be read as a further hex digit.
  static const struct {
    std::string text;
    std::string want;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"重庆 日本", "\"重庆 日本\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  // PrintToString shows control and invalid bytes as escapes in the failure message, where the raw
  // string would be unreadable.
  for (const auto& c : kCases) {
    EXPECT_EQ(encoded(c.text), c.want) << testing::PrintToString(c.text);
  }
}

// The text of the "timeSeconds" member of the one load sample of a document.
Result<std::string> floatText(double v) {
  // Sends the value through the whole serialiser as the time of a sample and not straight to
  // jsonFloatText, so the test covers the text that really lands in a report. A serialisation
  // error is passed back for the caller to assert on.
  ProbeBundle b;
  b.RTTSamples = {{v, 1, 1, "load"}};
  const auto out = serializeBundle(b);
  if (!out.ok()) return out.error();
  const auto samples = json::lastMember(*json::objectMembers(*out), "rttSamples");
  const std::string array(*samples);
  // Cuts the object out of the array from the first { to the last }. This works because the list
  // holds one sample whose members contain no braces; with two samples the cut would span both and
  // not be a single object.
  const std::string object = array.substr(array.find('{'), array.rfind('}') - array.find('{') + 1);
  return std::string(*json::lastMember(*json::objectMembers(object), "timeSeconds"));
}

TEST(Bundle, FloatsAreShortestWithExponentOnlyAtTheEnds) {
  // The cases sit on both sides of each switch of layout: 1e-6 is plain and 9.99e-7 is not,
  // 999999999999999900000 is plain and 1e21 is not. 5e-324 and DBL_MAX are the smallest and
  // largest positive doubles. Zero keeps its sign, as "0" or "-0".
  static const struct {
    double value;
    std::string_view want;
  } kCases[] = {
      {0.5, "0.5"},
      {25.0, "25"},
      {1e-7, "1e-7"},
      {1.5e21, "1.5e+21"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.5, "12.5"},
      {-3.25, "-3.25"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {100, "100"},
      {-2.5e-5, "-0.000025"},
      {1.2345e20, "123450000000000000000"},
  };
  for (const auto& c : kCases) {
    const auto text = floatText(c.value);
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
    // Reading the text back must give exactly the same double. Since -0.0 == 0.0, this check
    // cannot see a lost sign on zero; the text comparison above does.
    EXPECT_EQ(std::strtod(text->c_str(), nullptr), c.value) << c.want;
  }
}

// The text of the "startedAt" member of the window of a document.
Result<std::string> instantText(const Instant& t) {
  // Sets only the start of the window. The end keeps its default, which has a valid text, so a
  // failure can come only from the instant under test.
  ProbeBundle b;
  b.IperfWindow.StartedAt = t;
  const auto out = serializeBundle(b);
  if (!out.ok()) return out.error();
  const std::string window(*json::lastMember(*json::objectMembers(*out), "iperfWindow"));
  return std::string(*json::lastMember(*json::objectMembers(window), "startedAt"));
}

TEST(Bundle, InstantsAreRfc3339UtcWithTrimmedFraction) {
  // Trailing zeros of the fraction are dropped, so 120'000'000 ns gives .12 and 123'456'700 ns
  // gives .1234567, and a zero fraction has no point at all. -62167219200 is the first second of
  // year 0 and 253402300799 the last of year 9999, the limits of a four-digit year;
  // SerialisationFailures takes one second beyond each. The last case shows that a monotonic
  // reading does not alter the text.
  static const struct {
    Instant t;
    std::string_view want;
  } kCases[] = {
      {Instant{}, "\"0001-01-01T00:00:00Z\""},
      {at(kStart), "\"2025-03-01T06:05:04Z\""},
      {at(kStart, 120'000'000), "\"2025-03-01T06:05:04.12Z\""},
      {at(kStart, 123'456'700), "\"2025-03-01T06:05:04.1234567Z\""},
      {at(kStart, 1), "\"2025-03-01T06:05:04.000000001Z\""},
      {at(kStart, 999'999'999), "\"2025-03-01T06:05:04.999999999Z\""},
      {at(0), "\"1970-01-01T00:00:00Z\""},
      {at(-1, 500'000'000), "\"1969-12-31T23:59:59.5Z\""},
      {at(1709208000), "\"2024-02-29T12:00:00Z\""},
      {at(-62167219200), "\"0000-01-01T00:00:00Z\""},
      {at(253402300799, 999'999'999), "\"9999-12-31T23:59:59.999999999Z\""},
      {Instant{kStart, 0, monoNow()}, "\"2025-03-01T06:05:04Z\""},
  };
  for (const auto& c : kCases) {
    const auto text = instantText(c.t);
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(Bundle, SerialisationFailures) {
  // Static constants, so that the lambdas below can use them without a capture. A lambda with a
  // capture would not convert to the plain function pointer in the table.
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static constexpr double inf = std::numeric_limits<double>::infinity();
  // Each case damages one field of a bundle that otherwise serialises. Together they cover the
  // non-finite numbers, years outside 0 to 9999 up to the ends of the 64-bit range, and raw text
  // that is not exactly one complete JSON value. An empty raw text is such an error, while an
  // unset one is written as null.
  static const struct {
    const char* name;
    void (*spoil)(ProbeBundle&);
  } kCases[] = {
      {"NaN rtt",
       [](ProbeBundle& b) {
         b.RTT = RTTSummary{1, nan, 1, 1, 1};
       }},
      {"+Inf sample",
       [](ProbeBundle& b) {
         b.RTTSamples = {{inf, 1, 1, "load"}};
       }},
      {"-Inf idle loss", [](ProbeBundle& b) { b.IdleProbe.emplace().LossPercent = -inf; }},
      {"year 10000", [](ProbeBundle& b) { b.IperfWindow.EndedAt = at(253402300800); }},
      {"year -1", [](ProbeBundle& b) { b.Probe.StartedAt = at(-62167219201); }},
      {"far future", [](ProbeBundle& b) { b.Probe.EndedAt = at(INT64_MAX); }},
      {"far past", [](ProbeBundle& b) { b.Probe.EndedAt = at(INT64_MIN); }},
      {"raw not JSON", [](ProbeBundle& b) { b.RawIperf = "iperf3: error - unable to connect"; }},
      {"raw two values", [](ProbeBundle& b) { b.RawIperf = "{} {}"; }},
      {"raw empty", [](ProbeBundle& b) { b.RawIperf = ""; }},
      {"raw cut short", [](ProbeBundle& b) { b.RawIperf = "{\"end\": {"; }},
  };
  // Builds a new bundle for each case, so the damage of one case cannot reach the next and hide
  // its result.
  for (const auto& c : kCases) {
    ProbeBundle b = fullBundle();
    c.spoil(b);
    const auto text = serializeBundle(b);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_FALSE(text.error().message.empty()) << c.name;
  }
  // The table only asks for some message; this pins the exact wording for NaN.
  ProbeBundle b;
  b.RTT = RTTSummary{nan, 1, 1, 1, 1};
  EXPECT_EQ(serializeBundle(b).error().message, "json: unsupported value: NaN");
}

// missingProbe keeps the wall reading of its instants (the monotonic reading is not stored) and
// the initial values of every other field.
TEST(Bundle, MissingProbe) {
  const Instant started = now();
  // Differs from the start in its seconds and carries a monotonic reading set explicitly, so the
  // checks below notice swapped instants and a reading that was kept.
  const Instant ended{started.unixSeconds + 1, 5, monoNow()};
  const ProbeMetadata m = missingProbe("10.0.0.1", 1234, started, ended, "打开失败");
  EXPECT_EQ(m.Protocol, "PRT1");
  EXPECT_EQ(m.Host, "10.0.0.1");
  EXPECT_EQ(m.Port, 1234);
  EXPECT_EQ(m.PacketSize, 1200);
  EXPECT_EQ(m.StartedAt.unixSeconds, started.unixSeconds);
  EXPECT_EQ(m.StartedAt.nanos, started.nanos);
  EXPECT_FALSE(m.StartedAt.mono.has_value());
  EXPECT_EQ(m.EndedAt.unixSeconds, ended.unixSeconds);
  EXPECT_EQ(m.EndedAt.nanos, 5);
  EXPECT_FALSE(m.EndedAt.mono.has_value());
  EXPECT_EQ(m.TimeBasis, "monotonic");
  EXPECT_EQ(m.PhaseDefinition, "iperf-process-start-to-exit-including-control");
  EXPECT_EQ(m.ReplyTimeoutMs, 2000);
  EXPECT_EQ(m.Sent + m.Received + m.SendErrors + m.Lost, 0);
  // The loss must be unset and not 0: with no probe sent there is no ratio to report, and 0 would
  // read as a measurement without loss.
  EXPECT_FALSE(m.LossPercent.has_value());
  EXPECT_EQ(m.Error, "打开失败");
}

// Valid means 0 <= received <= sent. The pair -1 and -1 shows that comparing the two counts is not
// enough, since a negative count is refused even when they are equal.
TEST(Bundle, ReceivedIsValid) {
  static const struct {
    std::int64_t sent, received;
    bool want;
  } kCases[] = {
      {0, 0, true}, {4, 4, true}, {4, 0, true}, {0, -1, false}, {4, 5, false}, {-1, -1, false},
  };
  for (const auto& c : kCases) {
    ProbeMetadata m;
    m.Sent = c.sent;
    m.Received = c.received;
    EXPECT_EQ(m.ReceivedIsValid(), c.want) << c.sent << " " << c.received;
  }
}

}  // namespace
}  // namespace vantor
