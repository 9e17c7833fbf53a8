// The text, JSON, SVG and HTML forms of analyses: golden text of a real run in both languages,
// the pictures' content, the page's self-containedness, and the escaping of the report's text.
#include "render.h"

#include <gtest/gtest.h>

#include <regex>

#include "html.h"
#include "runs.h"
#include "test_support.h"

namespace vantor::report {
namespace {

using testing::editedFixture;
using testing::fixturePath;
using testing::readFixture;
using Json = nlohmann::ordered_json;

// Runs stored reports through analyzeReport and checks what the renderers make of them: plain
// text, tables, JSON, SVG pictures and an HTML page. analysisOf turns report text into an
// analysis, and outcomeOf pairs that with the file name, the form the many-run renderers take.
// Wording is compared whole, while markup is probed by counting substrings, cutting out named
// groups and reading coordinates with regular expressions. The tests share no state; a damaged
// file is modelled by an outcome that holds an error and no analysis.
RunAnalysis analysisOf(const std::string& text) {
  auto a = analyzeReport(text);
  // The message is streamed only when the expectation fails, so error() is not called on a good
  // result. The failure is not fatal: the next line hands back an empty analysis and the calling
  // test goes on with it.
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : RunAnalysis{};
}

FileOutcome outcomeOf(const std::string& name) { return {name, analysisOf(readFixture(name)), {}}; }

TEST(Render, AnalysisTextOfTheBottleneckUpload) {
  // The literal starts right after its opening bracket and ends in a newline, and both count in
  // the comparison. Its figures hang together: medians of 195.28 and 30.51 ms give +164.8 ms,
  // 60000 / 195.28 gives 307 round trips per minute, 20 of 50 probes give 40 %, and 7.71 Mbps over
  // 164.8 ms gives about 159 KB. The seconds starting at 1.00 and 8.00 have no RTT sample and show
  // dashes, not zeros.
  const char* kWant = R"(bottleneck-upload.json
  结论： 10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 C）：丢包极其严重。
  诊断： 排队（缓冲区过大），约 7.7 Mbps：把码率降到 7.7 Mbps 以下，或在路由器上启用 SQM（fq_codel / cake）。
    依据： 负载下 RTT 升到约 195 ms 并停在那里（比空载多 165 ms），相当于约 159 KB 的常驻队列。
    依据： 第 1 秒之后每秒收到 7.68–7.73 Mbps，而发送 9.99–10.00 Mbps：速率被限制在约 7.7 Mbps。
    依据： 每秒丢包 22.7–23.2 %，波动只有同样丢包率下随机丢包的 0.16 倍：每秒通过的数据报数是固定的。
  负载下探针丢失 40 %（50 个中 20 个没有回显）：队列满时探针和 iperf3 的数据报一样被丢弃。这是链路的表现，不降低可信度。
  可信度： 正常（空载 15 个、负载下 30 个样本，空载基线平稳，探针只占目标码率的 0.49 %）。
  运行： chongqing（上传），10 Mbps，10 秒，2026-12-17 02:42:12 UTC
  空载 RTT： 最小 30.40，中位数 30.51，P95 30.83，最大 30.83 ms（15 个样本）
  负载 RTT： 最小 70.54，中位数 195.28，P95 195.80，最大 195.85 ms（30 个样本）
  负载下增加的延迟： 中位数 +164.8 ms，P95 +165.3 ms（均相对空载中位数；等级按中位数）
  响应度： 负载下每分钟 307 次往返（空载 1966 次）
  探针流量： 0.049 Mbps，占目标码率 0.49 %
  iperf3： 发送 10.00 Mbps，收到 7.71 Mbps，丢包 21.60 %，抖动 0.862 ms
  常驻队列： 约 159 KB（7.71 Mbps 下增加 164.8 ms）
  每秒（接收端数据来自服务器的输出（附在 iperf3 报告中））：
    秒          发送 Mbps  接收 Mbps  丢包 %  抖动 ms  探针  RTT 中位数  RTT 最大
    0.00-1.00        9.99       7.81     6.4    0.378     3      131.45    190.93
    1.00-2.00       10.00       7.73    22.7    0.375     0           -         -
    2.00-3.00       10.00       7.72    22.8    0.363     1      195.80    195.80
    3.00-4.00        9.99       7.68    23.2    0.364     5      195.46    195.85
    4.00-5.00       10.00       7.69    23.2    0.367     5      195.31    195.48
    5.00-6.00       10.00       7.69    23.1    0.402     4      195.01    195.42
    6.00-7.00        9.99       7.68    23.2    0.396     5      194.82    195.42
    7.00-8.00       10.00       7.70    23.0    0.388     3      195.01    195.15
    8.00-9.00       10.00       7.73    22.7    0.370     0           -         -
    9.00-10.00       9.99       7.70    23.0    0.365     3      195.60    195.63
)";
  EXPECT_EQ(formatAnalysis("bottleneck-upload.json",
                           analysisOf(readFixture("bottleneck-upload.json")), Language::kChinese),
            kWant);
}

TEST(Render, AnalysisTextInEnglish) {
  // The quoted error stays Chinese because it is text from the report, not from the program. With
  // no iperf3 result the throughput, standing queue and per-second lines are left out altogether,
  // while the RTT figures still yield a grade: 20.18 against 20.26 ms is -0.1 ms.
  const char* kWant = R"(cancelled-load.json
  verdict: The run was cancelled after 2.5 s of iperf3; as far as it went, under load the RTT did not rise (-0.1 ms): grade A+, almost no queueing.
  the report's error: "测试已取消，iperf3 已停止。"
  iperf3 left no valid test report: there is no throughput.
  confidence: low (the run was cancelled after 2.5 s of iperf3).
  run: chongqing (upload), 2026-12-17 15:45:54 UTC
  idle RTT: min 20.23, median 20.26, P95 26.19, max 26.19 ms (15 samples)
  load RTT: min 20.16, median 20.18, P95 21.53, max 21.53 ms (12 samples)
  added delay under load: median -0.1 ms, P95 +1.3 ms (over the idle median; graded on the median)
  responsiveness: 2973 round trips per minute under load (2961 idle)
)";
  EXPECT_EQ(formatAnalysis("cancelled-load.json", analysisOf(readFixture("cancelled-load.json")),
                           Language::kEnglish),
            kWant);
}

TEST(Render, RunTableInTimeOrder) {
  std::vector<FileOutcome> outcomes;
  // Added out of time order, so the expected rows prove the sorting: the upload of 02:42 comes
  // before the download of 02:47.
  outcomes.push_back(outcomeOf("loopback-slow-download.json"));
  // An outcome without an analysis has no start time to sort by, and the expected table has no row
  // for it.
  outcomes.push_back({"broken", std::nullopt, "不是 JSON 文档"});
  outcomes.push_back(outcomeOf("bottleneck-upload.json"));
  // A run cancelled during the baseline has an idle median but no load figures; the missing cells
  // must read as dashes, so that they can't be taken for measured zeros.
  outcomes.push_back(outcomeOf("cancelled-idle.json"));
  EXPECT_EQ(
      formatTable(runTable(outcomes, Language::kChinese)),
      R"(时间（UTC）          角色       目标 Mbps  收到 Mbps  丢包 %  空载中位数 ms  负载中位数 ms  负载 P95 ms  增加 ms  等级  可信度  状态        文件
2026-12-17 02:42:09  chongqing         10       7.71   21.60          30.51         195.28       195.80   +164.8  F     正常    完成        bottleneck-upload.json
2026-12-17 02:47:09  japan-mac        0.5       0.50    0.00           0.34           0.18         0.36     -0.2  A+    低      完成        loopback-slow-download.json
2026-12-17 15:45:49  japan-mac          -          -       -          21.07              -            -        -  -     低      基线时取消  cancelled-idle.json
)");
}

TEST(Render, JsonCarriesTheVerdictAndTheFigures) {
  std::vector<FileOutcome> outcomes;
  outcomes.push_back(outcomeOf("bottleneck-upload.json"));
  outcomes.push_back({"broken", std::nullopt, "不是 JSON 文档"});
  outcomes.push_back(outcomeOf("cancelled-connecting.json"));
  // Parsing the output back keeps the test independent of indentation and spacing, and fails if
  // the text is not valid JSON.
  const auto doc = Json::parse(formatJson(outcomes, Language::kChinese));
  // Fatal, because the lines below index the array. The damaged file counts too, and keeps the
  // place it was given, index 1.
  ASSERT_EQ(doc["reports"].size(), 3u);
  const auto& up = doc["reports"][0];
  EXPECT_EQ(up["file"], "bottleneck-upload.json");
  EXPECT_EQ(up["kind"], "completed");
  EXPECT_EQ(up["verdict"],
            "10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，"
            "延迟 C）：丢包极其严重。");
  EXPECT_EQ(up["grade"], "F");
  EXPECT_EQ(up["delayGrade"], "C");
  // The overall grade is the worse of the two parts: C for delay and F for loss make F, with
  // gradeSetBy naming the loss.
  EXPECT_EQ(up["lossGrade"], "F");
  EXPECT_EQ(up["gradeSetBy"], "loss");
  EXPECT_EQ(up["diagnosis"]["kind"], "queueing");
  EXPECT_NEAR(up["diagnosis"]["rateMbps"].get<double>(), 7.7, 0.05);
  EXPECT_EQ(up["diagnosis"]["evidence"].size(), 3u);
  EXPECT_EQ(up["confidence"], "normal");
  // No doubts means an empty array, not null, so a reader can loop over it without a check.
  EXPECT_EQ(up["doubts"], Json::array());
  // Measured figures are compared exactly, as JSON must carry them unrounded; the text form shows
  // this one as 30.51. Differences and products computed from them get a tolerance instead.
  EXPECT_EQ(up["idleRtt"]["medianMs"], 30.513492);
  EXPECT_EQ(up["loadRtt"]["p95Ms"], 195.798308);
  EXPECT_EQ(up["loadRtt"]["samples"], 30);
  EXPECT_NEAR(up["addedDelayMedianMs"].get<double>(), 164.761647, 1e-9);
  EXPECT_NEAR(up["standingQueueKB"].get<double>(), 158.839669, 1e-6);
  EXPECT_EQ(up["loadProbes"]["lost"], 20);
  ASSERT_EQ(up["intervals"].size(), 10u);
  EXPECT_EQ(up["intervals"][1]["rttSamples"], 0);
  // A second without samples has a count of 0 and a null median. Writing 0 would claim a round
  // trip of no time at all.
  EXPECT_TRUE(up["intervals"][1]["rttMedianMs"].is_null());
  EXPECT_EQ(up["intervals"][0]["receivedMbps"], 7.81);
  // Comparing the whole object also proves what is absent: a damaged file has a name and an error,
  // and no null grade or figures beside them.
  EXPECT_EQ(doc["reports"][1], Json({{"file", "broken"}, {"error", "不是 JSON 文档"}}));
  const auto& cancelled = doc["reports"][2];
  EXPECT_EQ(cancelled["kind"], "cancelled-connecting");
  // The key has to be present with a null value: doc is const, and the const operator[] of
  // nlohmann::json requires that the key exists.
  EXPECT_TRUE(cancelled["grade"].is_null());
  EXPECT_TRUE(cancelled["confidence"].is_null());
  EXPECT_TRUE(cancelled["idleRtt"].is_null());
  EXPECT_TRUE(cancelled["idleProbes"].is_null());
  EXPECT_EQ(cancelled["runError"], "测试已取消。");
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The elements of `svg` inside <g class="NAME" ...> ... </g>.
std::string group(const std::string& svg, const std::string& name) {
  // The closing quote is part of the search, so "load" can't match a class that merely begins with
  // it. The class must be the first attribute, and the first such group wins.
  const size_t open = svg.find("<g class=\"" + name + "\"");
  if (open == std::string::npos) return "";
  // Ends at the first closing tag after the opening one, so a group with another group nested
  // inside would be cut short.
  return svg.substr(open, svg.find("</g>", open) - open);
}

// Nothing in a picture or page reaches outside it.
void expectSelfContained(const std::string& text) {
  // "https:" does not contain "http:", so nothing is counted twice. Each SVG namespace declaration
  // accounts for one hit on both sides; a page with five pictures balances at 5 = 5, and any
  // further address upsets it.
  EXPECT_EQ(count(text, "http:") + count(text, "https:"),
            count(text, "xmlns=\"http://www.w3.org/2000/svg\""));
  // These are plain substrings. Escaped text such as "&lt;img" does not contain "<img" and passes,
  // which lets the escaping test below use this check on hostile names.
  for (const char* outside : {"<script", "href", "src=", "url(", "@import", "<iframe", "<object",
                              "<embed", "<link", "<img",
                              "on"
                              "load=",
                              "onclick"}) {
    EXPECT_EQ(count(text, outside), 0) << outside;
  }
}

// One dot per answered probe, idle ones left of the iperf3 start and load ones right of it in
// the grade's colour; a cross per probe without an answer; the throughput in a panel of its
// own below the RTT; the verdict and the confidence written out.
TEST(Render, SvgOfTheBottleneckUpload) {
  const RunAnalysis a = analysisOf(readFixture("bottleneck-upload.json"));
  const std::string svg = renderSvg(a, Language::kChinese);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  expectSelfContained(svg);
  EXPECT_NE(
      svg.find(
          ">10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，"
          "延迟 C）：丢包极其严重。<"),
      std::string::npos);
  EXPECT_NE(svg.find("可信度： 正常（空载 15 个、负载下 30 个样本"), std::string::npos);

  const std::string idle = group(svg, "idle");
  const std::string load = group(svg, "load");
  // Dots are counted inside their group because the legend draws circles of its own, which a count
  // over the whole picture would include.
  EXPECT_EQ(count(idle, "<circle"), 15);
  EXPECT_EQ(count(load, "<circle"), 30);
  // The colour follows the overall grade F, not the C that the delay alone would earn.
  EXPECT_NE(load.find(std::string("fill=\"") + gradeColour(Grade::kF) + "\""), std::string::npos);
  EXPECT_EQ(count(group(svg, "lost"), "<path"), 0 + 0);  // the idle phase lost nothing
  // group() returns an empty string for a missing group, which would also count as zero crosses.
  // Requiring two groups shows that the idle one is there and empty.
  EXPECT_EQ(count(svg, "<g class=\"lost\""), 2);
  // group() finds just the first match, so the second group, that of the load phase, is located by
  // searching again from one character past the first.
  const size_t loadLost = svg.find("<g class=\"lost\"", svg.find("<g class=\"lost\"") + 1);
  // 50 probes were sent under load and 30 answered, which leaves 20 crosses.
  EXPECT_EQ(count(svg.substr(loadLost, svg.find("</g>", loadLost) - loadLost), "<path"), 20);

  // Every dot sits inside the RTT panel; the throughput lines lie wholly below it.
  const std::regex start(
      R"re(<line x1="([0-9.]+)" y1="([0-9.]+)" x2="\1" y2="([0-9.]+)" stroke="#999" stroke-dasharray="4 3")re");
  std::smatch m;
  // The back-reference \1 demands equal x1 and x2, so only a vertical line fits: the dashed mark
  // of the iperf3 start, whose ends serve as the top and bottom of the RTT panel.
  ASSERT_TRUE(std::regex_search(svg, m, start));
  // The captures become numbers at once, since m is reused for the throughput path below. SVG's y
  // grows downwards, so top is the smaller value.
  const double startX = std::stod(m[1]), top = std::stod(m[2]), bottom = std::stod(m[3]);
  const std::regex dot(R"re(<circle cx="([0-9.]+)" cy="([0-9.]+)")re");
  for (const auto* phase : {&idle, &load}) {
    for (std::sregex_iterator d(phase->begin(), phase->end(), dot), end; d != end; ++d) {
      // One comparison checks both phases: for idle dots "left of the start" must be true, for
      // load dots it must be false.
      EXPECT_EQ(std::stod((*d)[1]) < startX, phase == &idle);
      EXPECT_GE(std::stod((*d)[2]), top);
      EXPECT_LE(std::stod((*d)[2]), bottom);
    }
  }
  // Captures the y of the point at which the path begins.
  const std::regex received(R"re(<path class="received" d="M[0-9.]+,([0-9.]+))re");
  ASSERT_TRUE(std::regex_search(svg, m, received));
  // A greater y is lower in the picture; the 20 units keep the two panels visibly apart.
  EXPECT_GT(std::stod(m[1]), bottom + 20);
}

// A run without any sample still gets its verdict and empty panels that say so.
TEST(Render, SvgOfARunWithoutSamples) {
  const std::string svg =
      renderSvg(analysisOf(readFixture("cancelled-connecting.json")), Language::kChinese);
  EXPECT_NE(svg.find("测试在连接 UDP 探针时被取消，没有测量结果。"), std::string::npos);
  EXPECT_NE(svg.find(">没有 RTT 样本<"), std::string::npos);
  EXPECT_NE(svg.find(">没有吞吐数据<"), std::string::npos);
  // With no samples, the legend's circles are what remains, so the count shows that no dot was
  // drawn for a missing value.
  EXPECT_EQ(count(svg, "<circle cx"), 2);  // the legend's two marks
}

// Text from the file is escaped; it cannot add elements to the picture or the page.
TEST(Render, TextFromTheReportIsEscaped) {
  // The edited name holds the characters that matter in markup, namely angle brackets, an
  // ampersand and double quotes, plus a control character.
  const std::string hostile = editedFixture(
      "loopback-upload.json", [](Json& d) { d["nodeId"] = "<script>alert(1)</script>&\"x\"\x01"; });
  const RunAnalysis a = analysisOf(hostile);
  const std::string svg = renderSvg(a, Language::kChinese);
  EXPECT_EQ(count(svg, "<script"), 0);
  EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;x&quot;（上传）"),
            std::string::npos);
  // XML 1.0 does not allow U+0001 even as a character reference, so it has to be dropped. The
  // string expected above shows that nothing takes its place.
  EXPECT_EQ(count(svg, "\x01"), 0);

  std::vector<FileOutcome> outcomes;
  // File names and error messages reach the page as well, so both are made hostile, once with an
  // analysis and once without.
  outcomes.push_back({"<img alt=x>.json", a, {}});
  outcomes.push_back({"<b>.json", std::nullopt, "<i>"});
  const std::string page = renderHtml(outcomes, Language::kChinese);
  expectSelfContained(page);
  EXPECT_EQ(count(page, "<b>"), 0);
  EXPECT_NE(page.find("&lt;img alt=x&gt;.json"), std::string::npos);
}

// The page: one document with inline styles and pictures, a policy that loads nothing, the
// tables and the many-run picture, and each run's verdict in time order.
TEST(Render, PageOfManyRuns) {
  std::vector<FileOutcome> outcomes;
  for (const char* name : {"bottleneck-upload.json", "loopback-upload.json", "failed-run.json",
                           "cancelled-load.json"}) {
    outcomes.push_back(outcomeOf(name));
  }
  const std::string page = renderHtml(outcomes, Language::kChinese);
  EXPECT_TRUE(page.starts_with(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  expectSelfContained(page);
  // default-src 'none' forbids loading anything; the exception for inline styles is needed because
  // the page's style sheet sits in the document itself.
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                      "style-src 'unsafe-inline'\">"),
            std::string::npos);
  EXPECT_EQ(count(page, "<style>"), 1);
  EXPECT_EQ(count(page, "<svg "), 1 + 4);  // the many-run picture and one per run
  EXPECT_EQ(count(page, "<section class=\"run\""), 4);
  EXPECT_EQ(count(page, "<table>"), 2);
  // Runs in the order they began: the bottleneck upload (02:42) before the loopback one (02:46).
  EXPECT_LT(page.find("<h3>bottleneck-upload.json</h3>"),
            page.find("<h3>loopback-upload.json</h3>"));
  // A failed run has no grade, yet it keeps its section and says why.
  EXPECT_NE(page.find("<p class=\"verdict\">iperf3 测试失败，无法评级。</p>"), std::string::npos);
}

// The many-run picture: a mark per graded run over time, a mark of received and target rate
// per run, and the delay against the rate where several rates were tried.
TEST(Render, PictureOfManyRuns) {
  std::vector<FileOutcome> outcomes;
  // directory_iterator gives no fixed order, so the checks below rest on counts and not on which
  // run comes first.
  for (const auto& entry : std::filesystem::directory_iterator(fixturePath("sweep"))) {
    outcomes.push_back(outcomeOf("sweep/" + entry.path().filename().string()));
  }
  ASSERT_EQ(outcomes.size(), 17u);
  const std::string svg = renderRunsSvg(outcomes, Language::kChinese);
  expectSelfContained(svg);
  // Counts self-closing elements, whatever their shape. An axis or grid line drawn inside this
  // group would be counted as a mark.
  EXPECT_EQ(count(group(svg, "delay-over-time"), "/>"), 17);
  // Two marks per run, received and target: 34 for the 17 runs.
  EXPECT_EQ(count(group(svg, "rate-over-time"), "/>"), 2 * 17);
  EXPECT_EQ(count(group(svg, "delay-by-rate"), "/>"), 17);
  EXPECT_NE(svg.find(">17 次测试："), std::string::npos);

  // One rate only: no delay-against-rate panel.
  outcomes.resize(1);
  // Searches for the bare name rather than using group(), so even an empty panel group would fail
  // here.
  EXPECT_EQ(count(renderRunsSvg(outcomes, Language::kChinese), "delay-by-rate"), 0);
}

}  // namespace
}  // namespace vantor::report
