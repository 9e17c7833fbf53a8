// The diagnosis and the grade of real runs through each impairment of the emulated link
// (testdata/lab, MANIFEST.md there says which), and of the older fixtures: the kind, the
// limiting rate, the headline grade and the sentence the user reads.
#include "diagnosis.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"
#include "verdict.h"

namespace vantor::report {
namespace {

using testing::editedFixture;
using testing::readFixture;
using Json = nlohmann::ordered_json;

TEST(Diagnosis, RealRunsThroughEachImpairment) {
  static const struct {
    const char* file;
    const char* kind;  // "": no diagnosis
    const char* grade;
    std::optional<double> rateMbps;  // within 0.05 Mbps
    const char* verdict;
  } kCases[] = {
      // A tbf at 8 Mbit with 150 ms of queue: the RTT stands 165 ms up, 21 % lost at the tail.
      {"lab/deep-8M-download-10M.json", "queueing", "F", 7.72,
       "10 Mbps 下载：收到 7.7 Mbps（丢包 21 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 "
       "C）：丢包极其严重。"},
      {"lab/deep-8M-upload-10M.json", "queueing", "F", 7.73,
       "10 Mbps 上传：收到 7.7 Mbps（丢包 21 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 "
       "C）：丢包极其严重。"},
      // 4 Mbps through a 20 Mbit link: nothing lost, nothing queued.
      {"lab/healthy-download-4M.json", "healthy", "A+", std::nullopt,
       "4 Mbps 下载：收到 4.0 Mbps（丢包 0 %）；负载下 RTT 没有增加（-0.2 ms）；等级 A+（延迟和丢包"
       "都是 A+）：几乎不排队，几乎不丢包。"},
      {"lab/healthy-upload-4M.json", "healthy", "A+", std::nullopt,
       "4 Mbps 上传：收到 4.0 Mbps（丢包 0 %）；负载下 RTT 没有增加（-0.2 ms）；等级 A+（延迟和丢包"
       "都是 A+）：几乎不排队，几乎不丢包。"},
      // 3 % random loss each way, no rate limit: C on its loss, where the delay grade said A+.
      {"lab/loss-3pct-download-4M.json", "random-loss", "C", std::nullopt,
       "4 Mbps 下载：收到 3.9 Mbps（丢包 3.5 %）；负载下 RTT 没有增加（-0.0 ms）；等级 C（由丢包决"
       "定，延迟 A+）：丢包严重。"},
      {"lab/loss-3pct-upload-4M.json", "random-loss", "C", std::nullopt,
       "4 Mbps 上传：收到 3.9 Mbps（丢包 3.3 %）；负载下 RTT 没有增加（-0.1 ms）；等级 C（由丢包决"
       "定，延迟 A+）：丢包严重。"},
      // 2 % random loss in front of a 20 Mbit deep queue, at 10 Mbps: the queue never fills.
      {"lab/deep-20M-loss-2pct-download-10M.json", "random-loss", "C", std::nullopt,
       "10 Mbps 下载：收到 9.8 Mbps（丢包 2.0 %）；负载下 RTT 没有增加（0.0 ms）；等级 C（由丢包决"
       "定，延迟 A+）：丢包严重。"},
      {"lab/deep-20M-loss-2pct-upload-10M.json", "random-loss", "C", std::nullopt,
       "10 Mbps 上传：收到 9.8 Mbps（丢包 2.1 %）；负载下 RTT 没有增加（-0.0 ms）；等级 C（由丢包决"
       "定，延迟 A+）：丢包严重。"},
      // 1 % random loss in front of the 5 Mbit policer: the policer is what limits the path.
      {"lab/policer-5M-loss-1pct-download-10M.json", "policing", "F", 4.87,
       "10 Mbps 下载：收到 5.3 Mbps（丢包 47 %）；负载下 RTT 没有增加（-0.2 ms）；等级 F（由丢包决"
       "定，延迟 A+）：丢包极其严重。"},
      {"lab/policer-5M-loss-1pct-upload-10M.json", "policing", "F", 4.87,
       "10 Mbps 上传：收到 5.4 Mbps（丢包 46 %）；负载下 RTT 没有增加（-0.0 ms）；等级 F（由丢包决"
       "定，延迟 A+）：丢包极其严重。"},
      // A link whose rate steps between 3 and 12 Mbit once a second, at 6 Mbps.
      {"lab/vary-3M-12M-download-6M.json", "unstable", "F", std::nullopt,
       "6 Mbps 下载：收到 5.2 Mbps（丢包 12 %）；负载下 RTT 没有增加（-0.0 ms）；等级 F（由丢包决"
       "定，延迟 A+）：丢包极其严重。"},
      {"lab/vary-3M-12M-upload-6M.json", "unstable", "F", std::nullopt,
       "6 Mbps 上传：收到 5.1 Mbps（丢包 13 %）；负载下 RTT 没有增加（-0.1 ms）；等级 F（由丢包决"
       "定，延迟 A+）：丢包极其严重。"},
      // A 5 Mbit policer without a queue: 46 % lost, no delay; below its rate, untouched.
      {"lab/policer-5M-download-10M.json", "policing", "F", 4.88,
       "10 Mbps 下载：收到 5.4 Mbps（丢包 46 %）；负载下 RTT 没有增加（-0.7 ms）；等级 F（由丢包决"
       "定，延迟 A+）：丢包极其严重。"},
      {"lab/policer-5M-upload-10M.json", "policing", "F", 4.87,
       "10 Mbps 上传：收到 5.3 Mbps（丢包 46 %）；负载下 RTT 没有增加（-0.0 ms）；等级 F（由丢包决"
       "定，延迟 A+）：丢包极其严重。"},
      {"lab/policer-5M-download-4M.json", "healthy", "A+", std::nullopt,
       "4 Mbps 下载：收到 4.0 Mbps（丢包 0 %）；负载下 RTT 没有增加（-0.2 ms）；等级 A+（延迟和丢包"
       "都是 A+）：几乎不排队，几乎不丢包。"},
      {"lab/policer-5M-upload-4M.json", "healthy", "A+", std::nullopt,
       "4 Mbps 上传：收到 4.0 Mbps（丢包 0 %）；负载下 RTT 没有增加（0.0 ms）；等级 A+（延迟和丢包"
       "都是 A+）：几乎不排队，几乎不丢包。"},
      // A 6 Mbit tbf holding three packets: 42 % lost behind 4.4 ms of queue.
      {"lab/shallow-6M-3pkt-download-10M.json", "small-buffer", "F", 5.78,
       "10 Mbps 下载：收到 5.8 Mbps（丢包 42 %）；负载下 RTT 增加 4.4 ms；等级 F（由丢包决定，延迟 "
       "A+）：丢包极其严重。"},
      {"lab/shallow-6M-3pkt-upload-10M.json", "small-buffer", "F", 5.78,
       "10 Mbps 上传：收到 5.8 Mbps（丢包 42 %）；负载下 RTT 增加 4.4 ms；等级 F（由丢包决定，延迟 "
       "A+）：丢包极其严重。"},
      {"lab/shallow-6M-3pkt-upload-4M.json", "healthy", "A+", std::nullopt,
       "4 Mbps 上传：收到 4.0 Mbps（丢包 0 %）；负载下 RTT 没有增加（-0.4 ms）；等级 A+（延迟和丢包"
       "都是 A+）：几乎不排队，几乎不丢包。"},
      // Below the link's rate too, but the far side's iperf3 sent 3.3 Mbps in one second and
      // 4.8 in the next: that burst overflowed the three packets, all its loss in one second.
      // The run, not the link, moved: unstable rather than a name the link does not deserve.
      {"lab/shallow-6M-3pkt-download-4M.json", "unstable", "B", std::nullopt,
       "4 Mbps 下载：收到 3.9 Mbps（丢包 1.7 %）；负载下 RTT 没有增加（-0.1 ms）；等级 B（由丢包决"
       "定，延迟 A+）：有一些丢包。"},
      // An 8 Mbit tbf with 5 ms of latency: a small buffer of about 20 ms at this rate, grade A on
      // delay and F on the 23 % it drops.
      {"lab/tbf-8M-5ms-download-10M.json", "small-buffer", "F", 7.71,
       "10 Mbps 下载：收到 7.7 Mbps（丢包 23 %）；负载下 RTT 增加 20 ms；等级 F（由丢包决定，延迟 "
       "A）"
       "：丢包极其严重。"},
      {"lab/tbf-8M-5ms-upload-10M.json", "small-buffer", "F", 7.71,
       "10 Mbps 上传：收到 7.7 Mbps（丢包 23 %）；负载下 RTT 增加 19 ms；等级 F（由丢包决定，延迟 "
       "A）"
       "：丢包极其严重。"},
      // The older fixtures: the deep 8 Mbit queue, loopback runs, and the 6 Mbps sweep run whose
      // sender stalled for a second (9.5 % lost, all around the stall).
      {"bottleneck-upload.json", "queueing", "F", 7.70,
       "10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 "
       "C）：丢包极其严重。"},
      {"bottleneck-download.json", "queueing", "F", 7.72,
       "10 Mbps 下载：收到 7.7 Mbps（丢包 21 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 "
       "C）：丢包极其严重。"},
      {"sweep/run16-japan-mac-8M.json", "queueing", "C", 7.68,
       "8 Mbps 下载：收到 7.5 Mbps（丢包 2.0 %）；负载下 RTT 增加 151 ms；等级 C（由延迟决定，丢包 "
       "B）：排队严重。"},
      {"sweep/run15-chongqing-6M.json", "unstable", "D", std::nullopt,
       "6 Mbps 上传：收到 5.4 Mbps（丢包 9.5 %）；负载下 RTT 没有增加（-0.0 ms）；等级 D（由丢包决"
       "定，延迟 A+）：丢包很严重。"},
      {"loopback-slow-download.json", "healthy", "A+", std::nullopt,
       "0.5 Mbps 下载：收到 0.50 Mbps（丢包 0 %）；负载下 RTT 没有增加（-0.2 ms）；等级 A+（延迟和"
       "丢包都是 A+）：几乎不排队，几乎不丢包。"},
      // Without probes the loss is known but the queue is not: no grade, no name.
      {"no-probe-session.json", "unknown", nullptr, std::nullopt,
       "5 Mbps 上传：收到 5.0 Mbps（丢包 0 %）；没有 RTT，无法评级。"},
      // Cancelled under load: no iperf3 summary, graded on its delay alone, nothing to diagnose.
      {"cancelled-load.json", "", "A+", std::nullopt,
       "测试在 iperf3 运行 2.5 秒后被取消；已测部分：负载下 RTT 没有增加（-0.1 ms），等级 A+：几乎"
       "不排队。"},
  };
  for (const auto& c : kCases) {
    for (Language language : {Language::kChinese, Language::kEnglish}) {
      auto a = analyzeReport(readFixture(c.file), language);
      ASSERT_TRUE(a.ok()) << c.file << ": " << a.error().message;
      EXPECT_EQ(a->grade ? std::string(gradeLetter(*a->grade)) : "", c.grade ? c.grade : "")
          << c.file;
      if (language == Language::kChinese) {
        EXPECT_EQ(verdictHeadline(*a, language), c.verdict) << c.file;
      }
      if (*c.kind == '\0') {
        EXPECT_FALSE(a->diagnosis) << c.file;
        continue;
      }
      ASSERT_TRUE(a->diagnosis) << c.file;
      EXPECT_EQ(diagnosisId(a->diagnosis->kind), c.kind) << c.file;
      EXPECT_EQ(a->diagnosis->rateMbps.has_value(), c.rateMbps.has_value()) << c.file;
      if (a->diagnosis->rateMbps && c.rateMbps) {
        EXPECT_NEAR(*a->diagnosis->rateMbps, *c.rateMbps, 0.05) << c.file;
      }
      EXPECT_FALSE(a->diagnosis->evidence.empty()) << c.file;
    }
  }
}

// Where the shape cannot be read, the diagnosis names nothing rather than guess: too few
// seconds, a path that passed nothing, no RTT to tell a policer from a queue.
TEST(Diagnosis, PrefersUnknownToAWrongName) {
  static const struct {
    const char* name;
    const char* file;
    std::function<void(Json&)> edit;
  } kCases[] = {
      {"three seconds of a policed download", "lab/policer-5M-download-10M.json",
       [](Json& d) {
         Json& list = d["rawIperf"]["intervals"];
         list.erase(list.begin() + 3, list.end());
       }},
      {"a download that received nothing", "lab/policer-5M-download-10M.json",
       [](Json& d) {
         for (Json& i : d["rawIperf"]["intervals"]) {
           i["sum"]["bits_per_second"] = 0;
           i["sum"]["lost_percent"] = 100;
         }
       }},
      {"a policed download without probes", "lab/policer-5M-download-10M.json",
       [](Json& d) {
         d["idleRttSamples"] = Json::array();
         d["rttSamples"] = Json::array();
       }},
  };
  for (const auto& c : kCases) {
    auto a = analyzeReport(editedFixture(c.file, c.edit));
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message;
    ASSERT_TRUE(a->diagnosis) << c.name;
    EXPECT_EQ(diagnosisId(a->diagnosis->kind), "unknown") << c.name;
    EXPECT_FALSE(a->diagnosis->evidence.empty()) << c.name;
  }
}

// The words of one diagnosis of each capped kind, as the text output prints them after the
// verdict.
TEST(Diagnosis, EvidenceInWords) {
  static const struct {
    const char* file;
    Language language;
    std::vector<std::string> lines;
  } kCases[] = {
      {"lab/policer-5M-upload-10M.json",
       Language::kChinese,
       {"诊断： 限速（限速器直接丢包），约 4.9 Mbps：把码率降到 4.9 Mbps "
        "以下，或向运营商反映限速。",
        "  依据： 第 1 秒之后每秒收到 4.83–4.88 Mbps，而发送 9.97–10.04 Mbps：速率被限制在约 4.9 "
        "Mbps。",
        "  依据： 每秒丢包 51.2–51.5 %，波动只有同样丢包率下随机丢包的 0.07 "
        "倍：每秒通过的数据报数是"
        "固定的。",
        "  依据： 负载下 RTT 变化 0.0 ms，丢失的探针之前的 RTT 变化 0.0 ms：丢包之前没有排队。",
        "  依据： 第 1 秒只丢了 2.8 %（之后每秒约 51 %）：开始时有一段余量先通过。"}},
      {"lab/shallow-6M-3pkt-upload-10M.json",
       Language::kEnglish,
       {"diagnosis: short of capacity, small buffer, about 5.8 Mbps: the link carries about 5.8 "
        "Mbps: keep the bitrate below it.",
        "  evidence: after the first second each second received 5.77–5.79 Mbps of the 9.97–10.03 "
        "Mbps sent: the rate is capped at about 5.8 Mbps.",
        "  evidence: each second lost 42.1–42.3 %, spread 0.05 times as wide as random loss at "
        "that rate: a fixed number of datagrams passes each second.",
        "  evidence: under load the RTT rose by only +4.4 ms, +4.6 ms just before each lost "
        "probe: only a queue of about 4.6 ms stands before the loss."}},
      {"lab/loss-3pct-upload-4M.json",
       Language::kChinese,
       {"诊断： 随机丢包：降低码率没有用：用 FEC 或重传（如 SRT）保护视频，或换个时段再测。",
        "  依据： 丢包分散在整个测试中：第 1 秒之后的 9 秒中有 9 秒丢包，每秒 1.9–5.8 %，波动是随机"
        "丢包应有的 1.42 倍。",
        "  依据： 每秒收到 3.76–3.93 Mbps，随发送的码率而变，没有固定的上限。",
        "  依据： 空载阶段也丢了探针（15 个中 2 个）：没有负载时也丢包。",
        "  依据： 负载下 RTT 变化 -0.1 ms，丢失的探针之前的 RTT 变化 -0.1 ms：丢包之前没有排队。"}},
  };
  for (const auto& c : kCases) {
    auto a = analyzeReport(readFixture(c.file), c.language);
    ASSERT_TRUE(a.ok()) << c.file;
    EXPECT_EQ(diagnosisLines(*a, c.language), c.lines) << c.file;
  }
}

// The path's own loss without load is reported as loss and feeds the diagnosis; it lowers the
// confidence only when so few idle probes came back that their median means nothing.
TEST(Diagnosis, IdleLossIsTheLinksNotADoubt) {
  auto lossy = analyzeReport(readFixture("lab/loss-3pct-upload-4M.json"));
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(lossy->idleProbes.lost, 2);
  EXPECT_TRUE(lossy->confident());
  EXPECT_EQ(verdictDetails(*lossy, Language::kChinese).front(),
            "空载时探针丢失 13 %（15 个中 2 个没有回显）：没有负载时链路也丢包。这是链路的表现，"
            "不降低可信度。");
  EXPECT_EQ(
      confidenceLine(*lossy, Language::kChinese),
      "可信度： 正常（空载 13 个、负载下 46 个样本，空载基线平稳，探针只占目标码率的 1.23 %）。");

  // Six of fifteen idle probes lost leaves nine answers: too few for a baseline.
  auto few = analyzeReport(editedFixture("lab/loss-3pct-upload-4M.json", [](Json& d) {
    Json& idle = d["idleRttSamples"];
    idle.erase(idle.begin() + 9, idle.end());
    d["idleProbe"]["lost"] = 6;
  }));
  ASSERT_TRUE(few.ok());
  ASSERT_FALSE(few->doubts.empty());
  EXPECT_EQ(few->doubts[0].kind, DoubtKind::kFewIdleSamples);
}

}  // namespace
}  // namespace vantor::report
