// The text, JSON and SVG forms of an analysis: golden text of a real run, the picture's
// content and its escaping.
#include "render.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace vantor::report {
namespace {

using testing::editedFixture;
using testing::readFixture;
using Json = nlohmann::ordered_json;

RunAnalysis analysisOf(const std::string& text) {
  auto a = analyzeReport(text);
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : RunAnalysis{};
}

TEST(Render, AnalysisTextOfTheBottleneckUpload) {
  const char* kWant = R"(bottleneck-upload.json
  run       chongqing (upload) at 10 Mbps for 10 s, 2026-12-17 02:42:12 UTC
  idle RTT  min 30.40  median 30.51  P95 30.83  max 30.83 ms  (15 samples)
  load RTT  min 70.54  median 195.28  P95 195.80  max 195.85 ms  (30 samples)
  added delay under load: median +164.8 ms, P95 +165.3 ms (over the idle median)
  responsiveness: 307 round trips per minute under load (1966 idle)
  verdict: low confidence (load probe loss 40.0 % (20 of 50) is above 5 %)
  probe traffic: 0.049 Mbps, 0.49 % of the target rate
  iperf3: sent 10.00 Mbps, received 7.71 Mbps, loss 21.60 %, jitter 0.862 ms
  standing queue: about 159 KB (164.8 ms added at 7.71 Mbps)
  per second (receiver side from the server's output text inside the iperf3 report):
    seconds       sent Mbps  recv Mbps  loss %  jitter ms  probes  RTT median  RTT max
     0.00-1.00         9.99       7.81     6.4      0.378       3      131.45   190.93
     1.00-2.00        10.00       7.73    22.7      0.375       0           -        -
     2.00-3.00        10.00       7.72    22.8      0.363       1      195.80   195.80
     3.00-4.00         9.99       7.68    23.2      0.364       5      195.46   195.85
     4.00-5.00        10.00       7.69    23.2      0.367       5      195.31   195.48
     5.00-6.00        10.00       7.69    23.1      0.402       4      195.01   195.42
     6.00-7.00         9.99       7.68    23.2      0.396       5      194.82   195.42
     7.00-8.00        10.00       7.70    23.0      0.388       3      195.01   195.15
     8.00-9.00        10.00       7.73    22.7      0.370       0           -        -
     9.00-10.00        9.99       7.70    23.0      0.365       3      195.60   195.63
)";
  EXPECT_EQ(
      formatAnalysis("bottleneck-upload.json", analysisOf(readFixture("bottleneck-upload.json"))),
      kWant);
}

TEST(Render, ComparisonRows) {
  std::vector<FileOutcome> outcomes;
  outcomes.push_back({"up", analysisOf(readFixture("bottleneck-upload.json")), {}});
  outcomes.push_back({"broken", std::nullopt, "not a JSON document"});
  outcomes.push_back({"slow", analysisOf(readFixture("loopback-slow-download.json")), {}});
  EXPECT_EQ(formatComparison(outcomes),
            "time (UTC)           role       rate Mbps  idle median  load P95  added delay  "
            "loss %  file\n"
            "2026-12-17 02:42:12  chongqing         10        30.51    195.80        164.8   "
            "21.60  up\n"
            "2026-12-17 02:47:12  japan-mac        0.5         0.34      0.36         -0.2    "
            "0.00  slow\n");
}

TEST(Render, JsonCarriesTheSameFigures) {
  std::vector<FileOutcome> outcomes;
  outcomes.push_back({"up", analysisOf(readFixture("bottleneck-upload.json")), {}});
  outcomes.push_back({"broken", std::nullopt, "not a JSON document"});
  const auto doc = Json::parse(formatJson(outcomes));
  ASSERT_EQ(doc["reports"].size(), 2u);
  const auto& up = doc["reports"][0];
  EXPECT_EQ(up["file"], "up");
  EXPECT_EQ(up["idleRtt"]["medianMs"], 30.513492);
  EXPECT_EQ(up["loadRtt"]["p95Ms"], 195.798308);
  EXPECT_EQ(up["loadRtt"]["samples"], 30);
  EXPECT_NEAR(up["addedDelayMedianMs"].get<double>(), 164.761647, 1e-9);
  EXPECT_NEAR(up["standingQueueKB"].get<double>(), 158.839669, 1e-6);
  EXPECT_EQ(up["confidence"], "low");
  EXPECT_EQ(up["lowConfidenceReasons"][0], "load probe loss 40.0 % (20 of 50) is above 5 %");
  EXPECT_EQ(up["probeShareWarning"], false);
  ASSERT_EQ(up["intervals"].size(), 10u);
  EXPECT_EQ(up["intervals"][1]["rttSamples"], 0);
  EXPECT_TRUE(up["intervals"][1]["rttMedianMs"].is_null());
  EXPECT_EQ(up["intervals"][0]["receivedMbps"], 7.81);
  EXPECT_EQ(doc["reports"][1], Json({{"file", "broken"}, {"error", "not a JSON document"}}));
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One dot per sample, idle ones left of the iperf3 start and load ones right of it; the
// labels say what the picture shows; nothing is fetched or run.
TEST(Render, SvgOfTheBottleneckUpload) {
  const RunAnalysis a = analysisOf(readFixture("bottleneck-upload.json"));
  const std::string svg = renderSvg(a);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_EQ(count(svg, "http"), 1);  // the namespace name only
  EXPECT_EQ(count(svg, "<script"), 0);
  EXPECT_EQ(count(svg, "href"), 0);
  EXPECT_EQ(count(svg, "<circle cx="), 15 + 30 + 2);  // samples and two legend marks
  EXPECT_NE(svg.find("chongqing (upload) at 10 Mbps for 10 s, 2026-12-17 02:42:12 UTC - added "
                     "delay under load +164.8 ms (median), +165.3 ms (P95)"),
            std::string::npos);

  // The dashed line at the iperf3 start separates the idle dots from the load dots.
  const std::regex startLine(
      R"re(<line x1="([0-9.]+)" y1="86.0" x2="\1" y2="416.0" stroke="#999")re");
  std::smatch start;
  ASSERT_TRUE(std::regex_search(svg, start, startLine));
  const double startX = std::stod(start[1]);
  const std::regex group(R"re(<g fill="(#[0-9a-f]+)">\n((?:<circle[^\n]*\n)*)</g>)re");
  const std::regex dot(R"re(<circle cx="([0-9.]+)" cy="([0-9.]+)")re");
  int groups = 0;
  for (std::sregex_iterator g(svg.begin(), svg.end(), group), end; g != end; ++g, ++groups) {
    const bool idle = (*g)[1] == "#1f77b4";
    const std::string dots = (*g)[2];
    int n = 0;
    for (std::sregex_iterator d(dots.begin(), dots.end(), dot); d != end; ++d, ++n) {
      const double x = std::stod((*d)[1]);
      const double y = std::stod((*d)[2]);
      EXPECT_EQ(x < startX, idle) << x;
      EXPECT_GE(y, 86);
      EXPECT_LE(y, 416);
    }
    EXPECT_EQ(n, idle ? 15 : 30);
  }
  EXPECT_EQ(groups, 2);
}

// Text from the file is escaped; it cannot add elements to the picture.
TEST(Render, SvgEscapesTextFromTheReport) {
  const RunAnalysis a = analysisOf(editedFixture("loopback-upload.json", [](Json& d) {
    d["nodeId"] = "<script>alert(1)</script>&\"x\"\x01";
  }));
  const std::string svg = renderSvg(a);
  EXPECT_EQ(count(svg, "<script"), 0);
  EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;x&quot; (upload)"),
            std::string::npos);
  EXPECT_EQ(count(svg, "\x01"), 0);
}

}  // namespace
}  // namespace vantor::report
