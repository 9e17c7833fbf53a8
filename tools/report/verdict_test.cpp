// The verdict of every kind of run, in the words the user reads: real reports of a healthy and
// a bloated run, of runs cancelled while connecting, during the idle baseline and under load,
// of a run without a probe session and of one whose iperf3 failed.
#include "verdict.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vantor::report {
namespace {

using testing::readFixture;

// Compares the sentences a user reads about a run with exact literals, in Chinese and in English.
// The first test sends saved reports through analyzeReport and checks kind, grade, headline,
// details and confidence, all taken from the one analysis. The second checks the English headline
// and details of one report, then calls doubtText with Doubt values built by hand, so those texts
// need no report. Whole strings are compared, so a change of wording, rounding or punctuation in
// the verdict code needs the same change here.
TEST(Verdict, EveryKindOfRunInChinese) {
  static const struct {
    const char* file;
    // The kind does not settle the grade: no-probe-session.json is kCompleted and has none, while
    // cancelled-load.json was cancelled and still expects A+.
    RunKind kind;
    const char* grade;  // nullptr: no grade
    std::string headline;
    std::vector<std::string> details;
    // Independent of the grade: cancelled-idle.json expects no grade and still a line about its 8
    // idle samples.
    std::string confidence;
  } kCases[] = {
      {"loopback-upload.json",
       RunKind::kCompleted,
       "A+",
       "5 Mbps 上传：收到 5.0 Mbps（丢包 0 %）；负载下 RTT 没有增加（0.0 ms）；等级 "
       "A+（延迟和丢包都是 A+）：几乎不排队，几乎不丢包。",
       {},
       "可信度： 正常（空载 15 个、负载下 25 个样本，空载基线平稳，探针只占目标码率的 0.98 %）。"},
      {"bottleneck-upload.json",
       RunKind::kCompleted,
       "F",
       "10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，"
       "延迟 C）：丢包极其严重。",
       {"负载下探针丢失 40 %（50 个中 20 个没有回显）：队列满时探针和 iperf3 的数据报一样被丢弃。"
        "这是链路的表现，不降低可信度。"},
       "可信度： 正常（空载 15 个、负载下 30 个样本，空载基线平稳，探针只占目标码率的 0.49 %）。"},
      {"sweep/run11-chongqing-10M.json",
       RunKind::kCompleted,
       "F",
       "10 Mbps 上传：收到 7.7 Mbps（丢包 20 %）；负载下 RTT 增加 163 ms；等级 F（由丢包决定，"
       "延迟 C）：丢包极其严重。",
       {"负载下探针丢失 80 %（25 个中 20 个没有回显）：队列满时探针和 iperf3 的数据报一样被丢弃。"
        "这是链路的表现，不降低可信度。"},
       "可信度： 低（负载下只有 5 个样本（少于 10 个））。"},
      {"loopback-slow-download.json",
       RunKind::kCompleted,
       "A+",
       "0.5 Mbps 下载：收到 0.50 Mbps（丢包 0 %）；负载下 RTT 没有增加（-0.2 ms）；等级 "
       "A+（延迟和丢包都是 A+）：几乎不排队，几乎不丢包。",
       {},
       "可信度： 低（探针本身占目标码率的 9.8 %（超过 5 %），会给链路加负载）。"},
      {"cancelled-connecting.json",
       RunKind::kCancelledConnecting,
       nullptr,
       "测试在连接 UDP 探针时被取消，没有测量结果。",
       {"报告的错误：“测试已取消。”", "iperf3 没有启动，所以没有吞吐数据，也没有负载下的 RTT。",
        "UDP 探针会话没有建立（报告：“context canceled”），所以没有空载基线，也没有负载下的 RTT。"},
       ""},
      {"cancelled-idle.json",
       RunKind::kCancelledIdle,
       nullptr,
       "测试在测量空载基线时被取消：只有空载 RTT 中位数 21 ms（8 个样本），无法评级。",
       {"报告的错误：“测试已取消。”", "iperf3 没有启动，所以没有吞吐数据，也没有负载下的 RTT。"},
       "可信度： 低（空载样本只有 8 个（少于 10 个））。"},
      {"cancelled-load.json",
       RunKind::kCancelledLoad,
       "A+",
       "测试在 iperf3 运行 2.5 秒后被取消；已测部分：负载下 RTT 没有增加（-0.1 ms），等级 "
       "A+：几乎不排队。",
       {"报告的错误：“测试已取消，iperf3 已停止。”",
        "iperf3 没有留下有效的测试报告，所以没有吞吐数据。"},
       "可信度： 低（测试被取消，iperf3 只运行了 2.5 秒）。"},
      {"no-probe-session.json",
       RunKind::kCompleted,
       nullptr,
       "5 Mbps 上传：收到 5.0 Mbps（丢包 0 %）；没有 RTT，无法评级。",
       {"UDP 探针会话没有建立（报告：“UDP 探针未响应，请检查 UDP 端口。”），所以没有空载基线，"
        "也没有负载下的 RTT。"},
       ""},
      {"failed-run.json",
       RunKind::kIperfFailed,
       nullptr,
       "iperf3 测试失败，无法评级。",
       {"报告的错误：“iperf3 测试失败：unable to connect to server: Connection refused”。",
        "说明：服务器拒绝了 iperf3 的连接：服务器上的 iperf3 服务（iperf3 "
        "-s）没有运行，或者防火墙拒"
        "绝了它的 TCP 端口（默认 5201）。请服务器管理员启动 iperf3 服务，并放行 TCP 和 UDP 5201。",
        "负载下没有 RTT（报告：“此阶段未收到有效 UDP 回显，RTT 保持未知。”）。"},
       ""},
  };
  for (const auto& c : kCases) {
    auto a = analyzeReport(readFixture(c.file));
    // ASSERT, because the lines below dereference the analysis. A report that cannot be analysed
    // therefore ends the whole test, and the remaining cases do not run.
    ASSERT_TRUE(a.ok()) << c.file << ": " << a.error().message;
    EXPECT_EQ(a->kind, c.kind) << c.file;
    // A missing grade becomes an empty string on both sides, so an absent optional matches a
    // nullptr and a failure prints readable letters.
    EXPECT_EQ(a->grade ? std::string(gradeLetter(*a->grade)) : "", c.grade ? c.grade : "")
        << c.file;
    EXPECT_EQ(verdictHeadline(*a, Language::kChinese), c.headline) << c.file;
    // Compared as a whole vector, so the number and the order of the detail lines count as well as
    // their words.
    EXPECT_EQ(verdictDetails(*a, Language::kChinese), c.details) << c.file;
    EXPECT_EQ(confidenceLine(*a, Language::kChinese), c.confidence) << c.file;
  }
}

// The English words say the same; every doubt has a text in both languages.
TEST(Verdict, EnglishAndEveryDoubt) {
  auto a = analyzeReport(readFixture("bottleneck-upload.json"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(verdictHeadline(*a, Language::kEnglish),
            "10 Mbps upload: received 7.7 Mbps (22 % lost); under load the RTT rose by 165 ms; "
            "grade F (set by loss; delay C): extreme loss.");
  EXPECT_EQ(verdictDetails(*a, Language::kEnglish),
            std::vector<std::string>{
                "under load 40 % of the probes got no answer (20 of 50): a full queue drops "
                "probes as it drops iperf3's datagrams. That is what the link did; it does not "
                "lower the confidence."});

  // The texts round their figures: 12.6 is shown as 13 ms, 9.824 as 9.8 % and 2.48 as 2.5 s. The 5
  // % in the probe text is not in its row, so it comes from doubtText.
  static const struct {
    // Each row fills the places its text quotes and leaves the others 0. With 10 in the last place
    // the partial-load text names the planned length; the cancelled-load.json case above expects
    // the same sentence without it.
    Doubt doubt;
    const char* zh;
    const char* en;
  } kDoubts[] = {
      {{DoubtKind::kFewIdleSamples, 0, 8, 10},
       "空载样本只有 8 个（少于 10 个）",
       "only 8 idle samples (fewer than 10)"},
      {{DoubtKind::kFewLoadSamples, 0, 5, 10},
       "负载下只有 5 个样本（少于 10 个）",
       "only 5 samples under load (fewer than 10)"},
      {{DoubtKind::kNoisyIdle, 12.6, 0, 0},
       "空载基线不平稳：P90 比中位数高 13 ms",
       "the idle baseline is not quiet: its P90 is 13 ms above its median"},
      {{DoubtKind::kProbesLoadTheLink, 9.824, 0, 0},
       "探针本身占目标码率的 9.8 %（超过 5 %），会给链路加负载",
       "the probes are 9.8 % of the target rate (above 5 %): they load the link themselves"},
      {{DoubtKind::kPartialLoad, 2.48, 0, 10},
       "测试被取消，iperf3 只运行了 2.5 秒（计划 10 秒）",
       "the run was cancelled after 2.5 s of iperf3 (of 10 s)"},
  };
  // One Doubt yields both languages, so the two texts of a row must quote the same figures.
  for (const auto& d : kDoubts) {
    EXPECT_EQ(doubtText(d.doubt, Language::kChinese), d.zh);
    EXPECT_EQ(doubtText(d.doubt, Language::kEnglish), d.en);
  }
}

}  // namespace
}  // namespace vantor::report
