// The text, JSON, SVG and HTML forms of analyses: golden text of a real run in both languages,
// the pictures' content, the page's self-containedness, and the escaping of the report's text.
#include "render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "html.h"
#include "runs.h"
#include "test_support.h"
#include "text.h"
#include "verdict.h"

namespace vantor::report {
namespace {

using testing::editedFixture;
using testing::fixturePath;
using testing::readFixture;
using Json = nlohmann::ordered_json;

RunAnalysis analysisOf(const std::string& text) {
  auto a = analyzeReport(text);
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : RunAnalysis{};
}

FileOutcome outcomeOf(const std::string& name) { return {name, analysisOf(readFixture(name)), {}}; }

// The zones of the tests: UTC itself, and China's, where most runs are made.
const LocalZone kUtc = LocalZone::fixed(0);
const LocalZone kChina = LocalZone::fixed(8 * 3600);

TEST(Render, AnalysisTextOfTheBottleneckUpload) {
  const char* kWant = R"(bottleneck-upload.json
  结论： 10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 C）：丢包极其严重。
  诊断： 排队（缓冲区过大），约 7.7 Mbps：把码率降到 7.7 Mbps 以下，或在路由器上启用 SQM（fq_codel / cake）。
    依据： 负载下 RTT 升到约 195 ms 并停在那里（比空载多 165 ms），相当于约 159 KB 的常驻队列。
    依据： 第 1 秒之后每秒收到 7.68–7.73 Mbps，而发送 9.99–10.00 Mbps：速率被限制在约 7.7 Mbps。
    依据： 每秒丢包 22.7–23.2 %，波动只有同样丢包率下随机丢包的 0.16 倍：每秒通过的数据报数是固定的。
  负载下探针丢失 40 %（50 个中 20 个没有回显）：队列满时探针和 iperf3 的数据报一样被丢弃。这是链路的表现，不降低可信度。
  可信度： 正常（空载 15 个、负载下 30 个样本，空载基线平稳，探针只占目标码率的 0.49 %）。
  运行： chongqing（上传），10 Mbps，10 秒，2026-12-17 10:42:09（UTC+8；02:42:09 UTC）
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
  EXPECT_EQ(
      formatAnalysis("bottleneck-upload.json", analysisOf(readFixture("bottleneck-upload.json")),
                     Language::kChinese, kChina),
      kWant);
}

TEST(Render, AnalysisTextInEnglish) {
  const char* kWant = R"(cancelled-load.json
  verdict: The run was cancelled after 2.5 s of iperf3; as far as it went, under load the RTT did not rise (-0.1 ms): grade A+, almost no queueing.
  the report's error: "测试已取消，iperf3 已停止。"
  iperf3 left no valid test report: there is no throughput.
  confidence: low (the run was cancelled after 2.5 s of iperf3).
  run: chongqing (upload), 2026-12-17 15:45:51 UTC
  idle RTT: min 20.23, median 20.26, P95 26.19, max 26.19 ms (15 samples)
  load RTT: min 20.16, median 20.18, P95 21.53, max 21.53 ms (12 samples)
  added delay under load: median -0.1 ms, P95 +1.3 ms (over the idle median; graded on the median)
  responsiveness: 2973 round trips per minute under load (2961 idle)
)";
  EXPECT_EQ(formatAnalysis("cancelled-load.json", analysisOf(readFixture("cancelled-load.json")),
                           Language::kEnglish, kUtc),
            kWant);
}

TEST(Render, RunTableInTimeOrder) {
  std::vector<FileOutcome> outcomes;
  outcomes.push_back(outcomeOf("loopback-slow-download.json"));
  outcomes.push_back({"broken", std::nullopt, "不是 JSON 文档"});
  outcomes.push_back(outcomeOf("bottleneck-upload.json"));
  outcomes.push_back(outcomeOf("cancelled-idle.json"));
  EXPECT_EQ(
      formatTable(runTable(outcomes, Language::kChinese, kUtc)),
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
  const auto doc = Json::parse(formatJson(outcomes, Language::kChinese));
  ASSERT_EQ(doc["reports"].size(), 3u);
  const auto& up = doc["reports"][0];
  EXPECT_EQ(up["file"], "bottleneck-upload.json");
  EXPECT_EQ(up["kind"], "completed");
  EXPECT_EQ(up["verdict"],
            "10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，"
            "延迟 C）：丢包极其严重。");
  EXPECT_EQ(up["grade"], "F");
  EXPECT_EQ(up["delayGrade"], "C");
  EXPECT_EQ(up["lossGrade"], "F");
  EXPECT_EQ(up["gradeSetBy"], "loss");
  EXPECT_EQ(up["diagnosis"]["kind"], "queueing");
  EXPECT_NEAR(up["diagnosis"]["rateMbps"].get<double>(), 7.7, 0.05);
  EXPECT_EQ(up["diagnosis"]["evidence"].size(), 3u);
  EXPECT_EQ(up["confidence"], "normal");
  EXPECT_EQ(up["doubts"], Json::array());
  EXPECT_EQ(up["idleRtt"]["medianMs"], 30.513492);
  EXPECT_EQ(up["loadRtt"]["p95Ms"], 195.798308);
  EXPECT_EQ(up["loadRtt"]["samples"], 30);
  EXPECT_NEAR(up["addedDelayMedianMs"].get<double>(), 164.761647, 1e-9);
  EXPECT_NEAR(up["standingQueueKB"].get<double>(), 158.839669, 1e-6);
  EXPECT_EQ(up["loadProbes"]["lost"], 20);
  ASSERT_EQ(up["intervals"].size(), 10u);
  EXPECT_EQ(up["intervals"][1]["rttSamples"], 0);
  EXPECT_TRUE(up["intervals"][1]["rttMedianMs"].is_null());
  EXPECT_EQ(up["intervals"][0]["receivedMbps"], 7.81);
  EXPECT_EQ(doc["reports"][1], Json({{"file", "broken"}, {"error", "不是 JSON 文档"}}));
  const auto& cancelled = doc["reports"][2];
  EXPECT_EQ(cancelled["kind"], "cancelled-connecting");
  EXPECT_TRUE(cancelled["grade"].is_null());
  EXPECT_TRUE(cancelled["confidence"].is_null());
  EXPECT_TRUE(cancelled["idleRtt"].is_null());
  EXPECT_TRUE(cancelled["idleProbes"].is_null());
  EXPECT_EQ(cancelled["runError"], "测试已取消。");
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The elements of `svg` inside <g class="NAME" ...> ... </g>.
std::string group(const std::string& svg, const std::string& name) {
  const size_t open = svg.find("<g class=\"" + name + "\"");
  if (open == std::string::npos) return "";
  return svg.substr(open, svg.find("</g>", open) - open);
}

// Nothing in a picture or page reaches outside it.
void expectSelfContained(const std::string& text) {
  EXPECT_EQ(count(text, "http:") + count(text, "https:"),
            count(text, "xmlns=\"http://www.w3.org/2000/svg\""));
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
  const std::string svg = renderSvg(a, Language::kChinese, kUtc);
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
  EXPECT_EQ(count(idle, "<circle"), 15);
  EXPECT_EQ(count(load, "<circle"), 30);
  EXPECT_NE(load.find(std::string("fill=\"") + gradeColour(Grade::kF) + "\""), std::string::npos);
  EXPECT_EQ(count(group(svg, "lost"), "<path"), 0 + 0);  // the idle phase lost nothing
  EXPECT_EQ(count(svg, "<g class=\"lost\""), 2);
  const size_t loadLost = svg.find("<g class=\"lost\"", svg.find("<g class=\"lost\"") + 1);
  EXPECT_EQ(count(svg.substr(loadLost, svg.find("</g>", loadLost) - loadLost), "<path"), 20);

  // Every dot sits inside the RTT panel; the throughput lines lie wholly below it.
  const std::regex start(
      R"re(<line x1="([0-9.]+)" y1="([0-9.]+)" x2="\1" y2="([0-9.]+)" stroke="#999" stroke-dasharray="4 3")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, start));
  const double startX = std::stod(m[1]), top = std::stod(m[2]), bottom = std::stod(m[3]);
  const std::regex dot(R"re(<circle cx="([0-9.]+)" cy="([0-9.]+)")re");
  for (const auto* phase : {&idle, &load}) {
    for (std::sregex_iterator d(phase->begin(), phase->end(), dot), end; d != end; ++d) {
      EXPECT_EQ(std::stod((*d)[1]) < startX, phase == &idle);
      EXPECT_GE(std::stod((*d)[2]), top);
      EXPECT_LE(std::stod((*d)[2]), bottom);
    }
  }
  const std::regex received(R"re(<path class="received" d="M[0-9.]+,([0-9.]+))re");
  ASSERT_TRUE(std::regex_search(svg, m, received));
  EXPECT_GT(std::stod(m[1]), bottom + 20);
}

// A run without any sample still gets its verdict and empty panels that say so.
TEST(Render, SvgOfARunWithoutSamples) {
  const std::string svg =
      renderSvg(analysisOf(readFixture("cancelled-connecting.json")), Language::kChinese, kUtc);
  EXPECT_NE(svg.find("测试在连接 UDP 探针时被取消，没有测量结果。"), std::string::npos);
  EXPECT_NE(svg.find(">没有 RTT 样本<"), std::string::npos);
  EXPECT_NE(svg.find(">没有吞吐数据<"), std::string::npos);
  EXPECT_EQ(count(svg, "<circle cx"), 2);  // the legend's two marks
}

// Text from the file is escaped; it cannot add elements to the picture or the page.
TEST(Render, TextFromTheReportIsEscaped) {
  const std::string hostile = editedFixture(
      "loopback-upload.json", [](Json& d) { d["nodeId"] = "<script>alert(1)</script>&\"x\"\x01"; });
  const RunAnalysis a = analysisOf(hostile);
  const std::string svg = renderSvg(a, Language::kChinese, kUtc);
  EXPECT_EQ(count(svg, "<script"), 0);
  EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;x&quot;（上传）"),
            std::string::npos);
  EXPECT_EQ(count(svg, "\x01"), 0);

  std::vector<FileOutcome> outcomes;
  outcomes.push_back({"<img alt=x>.json", a, {}});
  outcomes.push_back({"<b>.json", std::nullopt, "<i>"});
  const std::string page = renderHtml(outcomes, Language::kChinese, kUtc);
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
  const std::string page = renderHtml(outcomes, Language::kChinese, kUtc);
  EXPECT_TRUE(page.starts_with(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  expectSelfContained(page);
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
  EXPECT_NE(page.find("<p class=\"verdict\">iperf3 测试失败，无法评级。</p>"), std::string::npos);
}

// The many-run picture: a mark per graded run over time, a mark of received and target rate
// per run, and the delay against the rate where several rates were tried.
TEST(Render, PictureOfManyRuns) {
  std::vector<FileOutcome> outcomes;
  for (const auto& entry : std::filesystem::directory_iterator(fixturePath("sweep"))) {
    outcomes.push_back(outcomeOf("sweep/" + entry.path().filename().string()));
  }
  ASSERT_EQ(outcomes.size(), 17u);
  const std::string svg = renderRunsSvg(outcomes, Language::kChinese, kUtc);
  expectSelfContained(svg);
  EXPECT_EQ(count(group(svg, "delay-over-time"), "/>"), 17);
  EXPECT_EQ(count(group(svg, "rate-over-time"), "/>"), 2 * 17);
  EXPECT_EQ(count(group(svg, "delay-by-rate"), "/>"), 17);
  EXPECT_NE(svg.find(">17 次测试："), std::string::npos);

  // One rate only: no delay-against-rate panel.
  outcomes.resize(1);
  EXPECT_EQ(count(renderRunsSvg(outcomes, Language::kChinese, kUtc), "delay-by-rate"), 0);
}

// A value that rounds to zero carries no sign: a delay never reads "-0.0", in any form of a run.
TEST(Render, NoSignOnAZero) {
  static const struct {
    const char* pattern;
    double value;
    const char* want;
  } kCases[] = {
      {"%.1f", -0.04, "0.0"},      {"%+.1f", -0.04, "0.0"}, {"%+.1f", 0.04, "0.0"},
      {"%+.1f", 0.06, "+0.1"},     {"%.1f", -0.06, "-0.1"}, {"%.0f", -0.4, "0"},
      {"%.2f", -0.001, "0.00"},    {"%g", -0.0, "0"},       {"%+.1f", -12.34, "-12.3"},
      {"%.1f", -100.04, "-100.0"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(numberText(c.pattern, c.value), c.want) << c.pattern << " " << c.value;
  }
  EXPECT_EQ(msText(-0.04), "0.0");
  EXPECT_EQ(msText(-12.4), "-12");

  // The loopback upload's delay fell by a few microseconds under load; two sweep runs' too.
  std::vector<FileOutcome> outcomes;
  outcomes.push_back(outcomeOf("loopback-upload.json"));
  outcomes.push_back(outcomeOf("sweep/run03-chongqing-7M.json"));
  outcomes.push_back(outcomeOf("sweep/run15-chongqing-6M.json"));
  for (Language language : {Language::kChinese, Language::kEnglish}) {
    for (const auto& o : outcomes) {
      EXPECT_EQ(formatAnalysis(o.file, *o.analysis, language, kUtc).find("-0.0"), std::string::npos)
          << o.file;
      EXPECT_EQ(renderSvg(*o.analysis, language, kUtc).find("-0.0"), std::string::npos) << o.file;
    }
    EXPECT_EQ(formatTable(runTable(outcomes, language, kUtc)).find("-0.0"), std::string::npos);
    EXPECT_EQ(formatTable(spreadTable(outcomes, language)).find("-0.0"), std::string::npos);
    EXPECT_EQ(renderHtml(outcomes, language, kUtc).find("-0.0"), std::string::npos);
  }
}

// An instant is shown in local time with its offset, UTC beside it.
TEST(Render, InstantsInLocalTimeBesideUtc) {
  constexpr double kRun = 1797475329.4;  // 2026-12-17T02:42:09.4Z
  static const struct {
    int64_t offset;
    double at;
    Language language;
    const char* want;
  } kCases[] = {
      {0, kRun, Language::kChinese, "2026-12-17 02:42:09 UTC"},
      {8 * 3600, kRun, Language::kChinese, "2026-12-17 10:42:09（UTC+8；02:42:09 UTC）"},
      {8 * 3600, kRun, Language::kEnglish, "2026-12-17 10:42:09 (UTC+8; 02:42:09 UTC)"},
      {19800, kRun, Language::kEnglish, "2026-12-17 08:12:09 (UTC+5:30; 02:42:09 UTC)"},
      {-12600, kRun, Language::kEnglish, "2026-12-16 23:12:09 (UTC-3:30; 2026-12-17 02:42:09 UTC)"},
      {9 * 3600, kRun + 14 * 3600, Language::kChinese,
       "2026-12-18 01:42:09（UTC+9；2026-12-17 16:42:09 UTC）"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(instantText(c.at, LocalZone::fixed(c.offset), c.language), c.want);
  }
}

#ifndef _WIN32
// The machine's zone, as the client stamps file names in it, daylight saving time included.
TEST(Render, MachineZone) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  static const struct {
    const char* tz;
    double at;
    int64_t want;
  } kCases[] = {
      {"CST-8", 1797475329, 8 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1797475329, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200, 7200},  // 2026-07-01
      {"UTC0", 1797475329, 0},
      {"<-0330>3:30", 1797475329, -12600},
  };
  for (const auto& c : kCases) {
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(LocalZone::machine().offsetAt(c.at), c.want) << c.tz;
  }
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}
#endif

// Every form of a run shows the one instant it began: the idle baseline's start, three seconds
// before iperf3's, in the local zone beside UTC.
TEST(Render, OneStartTimePerRun) {
  std::vector<FileOutcome> outcomes;
  outcomes.push_back(outcomeOf("bottleneck-upload.json"));
  outcomes.push_back(outcomeOf("loopback-upload.json"));
  const RunAnalysis& a = *outcomes[0].analysis;
  const std::string began = "2026-12-17 10:42:09（UTC+8；02:42:09 UTC）";
  const std::string text = formatAnalysis(outcomes[0].file, a, Language::kChinese, kChina);
  const std::string svg = renderSvg(a, Language::kChinese, kChina);
  const std::string page = renderHtml(outcomes, Language::kChinese, kChina);
  const std::string table = formatTable(runTable(outcomes, Language::kChinese, kChina));
  const std::string runs = renderRunsSvg(outcomes, Language::kChinese, kChina);
  EXPECT_NE(text.find("  运行： chongqing（上传），10 Mbps，10 秒，" + began + "\n"),
            std::string::npos);
  EXPECT_NE(svg.find(">chongqing（上传），10 Mbps，10 秒，" + began + "<"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"run\">chongqing（上传），10 Mbps，10 秒，" + began + "</p>"),
            std::string::npos);
  EXPECT_TRUE(table.starts_with("时间（UTC+8）")) << table;
  EXPECT_NE(table.find("\n2026-12-17 10:42:09  chongqing"), std::string::npos) << table;
  EXPECT_NE(runs.find(">2026-12-17 10:42 – 10:46（UTC+8；2026-12-17 02:42 – 02:46 UTC）<"),
            std::string::npos);
  EXPECT_NE(runs.find(">时间（UTC+8）<"), std::string::npos);
  for (const std::string* form : {&text, &svg, &page, &table, &runs}) {
    EXPECT_EQ(form->find(":42:12"), std::string::npos);  // iperf3's start
  }
}

// The page writes each run's words once, above its picture, which leaves them to the page; its
// figures keep their lines; wide tables scroll in a box of their own, not the window.
TEST(Render, PageShowsEachRunOnceAndKeepsItsLines) {
  std::vector<FileOutcome> outcomes;
  for (const char* name : {"bottleneck-upload.json", "loopback-upload.json", "failed-run.json"}) {
    outcomes.push_back(outcomeOf(name));
  }
  const std::string page = renderHtml(outcomes, Language::kChinese, kUtc);
  for (const auto& o : outcomes) {
    const std::string headline = xmlEscape(verdictHeadline(*o.analysis, Language::kChinese));
    EXPECT_EQ(count(page, headline), 1) << o.file;
    if (auto c = confidenceLine(*o.analysis, Language::kChinese); !c.empty()) {
      EXPECT_EQ(count(page, xmlEscape(c)), 1) << o.file;
    }
  }
  const size_t section = page.find("<h3>bottleneck-upload.json</h3>");
  const size_t pre = page.find("<pre>", section);
  ASSERT_NE(pre, std::string::npos);
  const std::string figures = page.substr(pre, page.find("</pre>", pre) - pre);
  for (const char* line : {
           "<pre>  空载 RTT： 最小 30.40，中位数 30.51，P95 30.83，最大 30.83 ms（15 个样本）\n",
           "\n  负载 RTT： 最小 70.54，",
           "\n    秒          发送 Mbps  接收 Mbps",
           "\n    0.00-1.00        9.99       7.81     6.4    0.378     3      131.45    190.93\n",
           "\n    9.00-10.00       9.99       7.70    23.0    0.365     3      195.60    195.63\n",
       }) {
    EXPECT_NE(figures.find(line), std::string::npos) << line;
  }
  EXPECT_NE(page.find("div.table { overflow-x: auto;"), std::string::npos);
  for (size_t at = page.find("<table>"); at != std::string::npos;
       at = page.find("<table>", at + 1)) {
    EXPECT_EQ(page.substr(at - 20, 20), "<div class=\"table\">\n");
  }
}

// Each second's loss is marked under the throughput, in time order, with its figure where the
// second is wide enough to hold it; a second without loss has no mark.
TEST(Render, SvgMarksEachSecondsLoss) {
  const std::string svg =
      renderSvg(analysisOf(readFixture("bottleneck-upload.json")), Language::kChinese, kUtc);
  const std::string loss = group(svg, "loss");
  std::vector<std::string> figures;
  const std::regex text(R"re(<text [^>]*>([^<]*)</text>)re");
  for (std::sregex_iterator t(loss.begin(), loss.end(), text), end; t != end; ++t) {
    figures.push_back((*t)[1]);
  }
  EXPECT_EQ(figures, (std::vector<std::string>{"6.4", "23", "23", "23", "23", "23", "23", "23",
                                               "23", "23"}));
  const std::regex cell(R"re(<rect x="([0-9.]+)" y="[0-9.]+" width="([0-9.]+)")re");
  double right = 0;
  for (std::sregex_iterator c(loss.begin(), loss.end(), cell), end; c != end; ++c) {
    EXPECT_GE(std::stod((*c)[1]) + 0.1, right);  // each second after the one before
    right = std::stod((*c)[1]) + std::stod((*c)[2]);
  }
  EXPECT_GT(right, 600);  // the last second ends at the axis's end

  const std::string lossless = group(
      renderSvg(analysisOf(readFixture("loopback-upload.json")), Language::kChinese, kUtc), "loss");
  EXPECT_NE(lossless, "");
  EXPECT_EQ(lossless.find("<rect"), std::string::npos);
}

// What limits the path and its evidence stand at the top of each run, under the verdict, in the
// picture shared alone and on the page; the run's colour on the page is its headline grade's.
TEST(Render, DiagnosisAtTheTopOfEachRun) {
  static const struct {
    const char* file;
    const char* diagnosis;  // the start of its line
    Grade grade;            // the headline grade, whose colour the run wears
  } kCases[] = {
      {"lab/policer-5M-upload-10M.json", "诊断： 限速（限速器直接丢包），约 4.9 Mbps", Grade::kF},
      {"lab/loss-3pct-upload-4M.json", "诊断： 随机丢包", Grade::kC},
      {"lab/deep-8M-upload-10M.json", "诊断： 排队（缓冲区过大）", Grade::kF},
      // 9.5 % loss with no added delay: not the green of A+.
      {"sweep/run15-chongqing-6M.json", "诊断：", Grade::kD},
  };
  std::vector<FileOutcome> outcomes;
  for (const auto& c : kCases) outcomes.push_back(outcomeOf(c.file));
  const std::string page = renderHtml(outcomes, Language::kChinese, kUtc);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const RunAnalysis& a = *outcomes[i].analysis;
    ASSERT_TRUE(a.diagnosis) << c.file;
    ASSERT_EQ(a.grade, c.grade) << c.file;
    const std::string headline = xmlEscape(verdictHeadline(a, Language::kChinese));

    const std::string svg = renderSvg(a, Language::kChinese, kUtc);
    const size_t said = svg.find(">" + headline + "<");
    const size_t named = svg.find("class=\"diagnosis\"");
    EXPECT_LT(said, named) << c.file;
    EXPECT_NE(svg.find(xmlEscape(c.diagnosis), named), std::string::npos) << c.file;
    EXPECT_LT(named, svg.find("<g class=\"idle\"")) << c.file;  // above the panels
    for (const auto& e : a.diagnosis->evidence) {
      // The picture wraps long lines: the evidence's first words start a line of it.
      const std::string start = xmlEscape(wrapText("依据： " + e, 130).front());
      EXPECT_NE(svg.find("class=\"evidence\" dx=\"16\" fill=\"#333\">" + start), std::string::npos)
          << c.file << ": " << e;
    }

    const size_t section = page.find("<h3>" + xmlEscape(outcomes[i].file) + "</h3>");
    ASSERT_NE(section, std::string::npos) << c.file;
    EXPECT_EQ(page.rfind("<section class=\"run\" style=\"--grade:", section),
              page.rfind(std::string("<section class=\"run\" style=\"--grade:") +
                             gradeColour(c.grade) + "\">",
                         section))
        << c.file;
    const size_t verdict = page.find("<p class=\"verdict\">" + headline + "</p>", section);
    const size_t diagnosis = page.find("<p class=\"diagnosis\">" + xmlEscape(c.diagnosis), section);
    EXPECT_LT(verdict, diagnosis) << c.file;
    EXPECT_LT(diagnosis, page.find("<div class=\"picture\">", section)) << c.file;
    for (const auto& e : a.diagnosis->evidence) {
      EXPECT_NE(page.find("<li>依据： " + xmlEscape(e) + "。</li>", diagnosis), std::string::npos)
          << c.file << ": " << e;
    }
  }
  // The table of runs paints each grade cell in the headline grade's colour.
  EXPECT_NE(page.find(std::string("<td class=\"grade\" style=\"background:") +
                      gradeColour(Grade::kD) + "\">D</td>"),
            std::string::npos);
}

}  // namespace
}  // namespace vantor::report
