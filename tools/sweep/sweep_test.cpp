// The sweep's command line, its judgement of a step and the verdict and table it prints.
#include "sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "report/analysis.h"

namespace vantor::sweep {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the sweep without starting a client: command lines go through readSweepCommandLine into
// string streams, and hand-made or recorded readings go through judgeStep. The judged steps are
// then put into a SweepOutcome, whose verdict and table are compared with exact text. Parsed keeps
// the status, the options and both streams of one parse together, so a test can check each of
// them.
struct Parsed {
  std::optional<int> status;
  SweepOptions options;
  std::string out;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  SweepCommandLine line = readSweepCommandLine(args, out, err);
  return {line.exitStatus, line.options, out.str(), err.str()};
}

// The client's conventions hold: one or two dashes, "=" or the next argument, the last value
// counting, the same messages; the shared options keep the client's ranges.
TEST(SweepOptions, ReadsTheCommandLineAsTheClientDoes) {
  // One line mixes the accepted forms: a single dash with "=", two dashes with the next argument,
  // a hexadecimal 0x6 read as 6, and a loss limit given as 5 and then 1, of which the 1 stays.
  const Parsed ok = parse({"-role=japan-mac", "--host", "198.18.0.6", "--min-mbps", "2",
                           "--max-mbps=12", "--resolution", "0.25", "--duration", "0x6",
                           "--delay-limit", "50", "--loss-limit", "5", "--loss-limit", "1"});
  // An empty status means that the sweep may start; if there is one, the error text is shown and
  // the values below are not looked at.
  ASSERT_FALSE(ok.status) << ok.err;
  EXPECT_EQ(ok.options.role, "japan-mac");
  EXPECT_EQ(ok.options.host, "198.18.0.6");
  EXPECT_EQ(ok.options.minMbps, 2);
  EXPECT_EQ(ok.options.maxMbps, 12);
  EXPECT_EQ(ok.options.resolutionMbps, 0.25);
  EXPECT_EQ(ok.options.duration, 6);
  EXPECT_EQ(ok.options.delayLimitMs, 50);
  EXPECT_EQ(ok.options.lossLimitPercent, 1);

  static const struct {
    std::vector<std::string> args;
    int status;
    // Only the beginning of the error output, since the usage text follows the message.
    const char* err;
  } kCases[] = {
      {{"--foo"}, 2, "flag provided but not defined: -foo\n"},
      {{"--duration", "abc"}, 2, "invalid value \"abc\" for flag -duration: parse error\n"},
      {{"--max-mbps"}, 2, "flag needs an argument: -max-mbps\n"},
      {{"extra"}, 2, "出现多余参数，请使用 --help 查看用法。\n"},
      {{"--duration", "4"}, 2, "参数不正确："},
      {{"--duration", "61"}, 2, "参数不正确："},
      {{"--min-mbps", "0.09"}, 2, "参数不正确："},
      {{"--max-mbps", "25.01"}, 2, "参数不正确："},
      {{"--min-mbps", "8", "--max-mbps", "8"}, 2, "参数不正确："},
      {{"--resolution", "0.05"}, 2, "参数不正确："},
      {{"--delay-limit", "NaN"}, 2, "参数不正确："},
      {{"--loss-limit", "101"}, 2, "参数不正确："},
      {{"--role", "Chongqing"}, 2, "参数不正确："},
      {{"--iperf-port", "65536"}, 2, "参数不正确："},
      {{"--host", "::1"}, 2, "参数不正确："},
      {{"-h"}, 0, "Vantor 码率扫描："},
  };
  for (const auto& c : kCases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, c.status) << c.args[0];
    EXPECT_THAT(p.err, StartsWith(c.err)) << c.args[0];
  }
  // A duration of 99 is out of range, yet the status is 0: asking for the version wins over the
  // range check.
  const Parsed version = parse({"--version", "--duration", "99"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("Vantor 码率扫描 "));
  // The help goes to `err`, and it lists an option with one dash and the type of its value.
  EXPECT_THAT(parse({"--help"}).err, HasSubstr("  -delay-limit float\n"));
}

// Builds a step and judges it with the default limits. The idle RTT is fixed at 30 ms and the
// loaded one follows from it, so 160 ms added gives 190 ms. The grade is a constant "A" whatever
// the numbers are, so it says nothing about the judgement.
SweepStep step(double mbps, double addedMs, double lossPercent, double receivedMbps) {
  SweepStep s;
  s.mbps = mbps;
  s.reportPath = "r.json";
  s.reading = StepReading{receivedMbps, lossPercent, 30, 30 + addedMs, addedMs, "A"};
  SweepOptions o;
  judgeStep(o, s);
  return s;
}

// The default limits are the bounds of grade A: 30 ms of added delay is grade B already, 1 % of
// loss is still A.
TEST(SweepVerdict, JudgesEachLimitOnItsOwn) {
  EXPECT_FALSE(step(4, 29.9, 1, 4).bad());  // just within both
  EXPECT_TRUE(step(4, 30, 0, 4).delayBad);
  EXPECT_TRUE(step(4, 0, 1.1, 4).lossBad);
  // Loss over its limit must not mark the delay as bad, because the verdict words the two causes
  // differently.
  EXPECT_FALSE(step(4, 0, 1.1, 4).delayBad);
}

// With its default limits the sweep calls a step bad exactly when vantor-report grades its file
// below A: one judgement of one file. The 6 Mbps run whose sender stalled lost 9.5 % and is bad.
TEST(SweepVerdict, AgreesWithTheReportGradeOnEveryFixture) {
  const std::string dir = VANTOR_REPORT_TESTDATA;
  static const char* const kFiles[] = {
      "bottleneck-upload.json",        "bottleneck-download.json",
      "loopback-upload.json",          "loopback-slow-download.json",
      "sweep/run01-chongqing-4M.json", "sweep/run03-chongqing-7M.json",
      "sweep/run04-chongqing-8M.json", "sweep/run10-chongqing-6M.json",
      "sweep/run15-chongqing-6M.json", "sweep/run16-japan-mac-8M.json",
  };
  for (const char* file : kFiles) {
    auto reading = readStepFile(dir + "/" + file);
    ASSERT_TRUE(reading.ok()) << file << ": " << reading.error().message;
    SweepStep s;
    // The rate is a filler; the expected judgement comes from the file's reading alone.
    s.mbps = 1;
    s.reading = *reading;
    // Fresh options supply the default limits, the only ones for which the two judgements have to
    // agree.
    judgeStep(SweepOptions{}, s);
    auto graded = report::analyzeReportFile(dir + "/" + file);
    ASSERT_TRUE(graded.ok()) << file;
    // Grades are ordered from best to worst, so anything greater than kA is below A.
    EXPECT_EQ(s.bad(), *graded->grade > report::Grade::kA) << file;
    EXPECT_EQ(reading->grade, report::gradeLetter(*graded->grade)) << file;
  }
  // A fixed letter anchors the loop above, which would also pass if both sides drifted in the same
  // way.
  auto stalled = readStepFile(dir + "/sweep/run15-chongqing-6M.json");
  ASSERT_TRUE(stalled.ok());
  EXPECT_EQ(stalled->grade, "D");
}

TEST(SweepVerdict, NamesTheKneeOrWhyThereIsNone) {
  const SearchRange range{1, 25, 0.5};
  static const struct {
    // In the order they ran, which need not be by rate: the first case runs 4, 8 and then 7.5
    // Mbps, and the knee lies between the highest good rate, 7.5, and the lowest bad one, 8.
    std::vector<SweepStep> steps;
    bool completed;
    const char* stop;
    // The cause decides the wording: 160 ms with 0.5 % loss names the delay alone, 22.4 % loss is
    // added to it, and 3 ms with 9 % loss names only the loss. A stopped sweep gives its reason
    // first, then what the finished runs showed.
    const char* want;
  } kCases[] = {
      {{step(4, 0.2, 0, 4), step(8, 160, 0.5, 7.7), step(7.5, -0.1, 0, 7.5)},
       true,
       "",
       "在 7.5 Mbps 以下 RTT 基本不变；8 Mbps 起排队明显（+160 ms）。"},
      {{step(7.5, 1, 0, 7.5), step(8, 160, 22.4, 6.2)},
       true,
       "",
       "在 7.5 Mbps 以下 RTT 基本不变；8 Mbps 起排队明显（+160 ms），丢包 22.4 %。"},
      {{step(7.5, 1, 0, 7.5), step(8, 3, 9, 7.3)},
       true,
       "",
       "在 7.5 Mbps 以下 RTT 基本不变；8 Mbps 起丢包明显（9.0 %）。"},
      {{step(1, 80, 0, 1)}, true, "", "在最低的 1 Mbps 已排队明显（+80 ms）：拐点低于 1 Mbps。"},
      {{step(16, 0, 0, 16), step(25, 1, 0, 25)},
       true,
       "",
       "在 25 Mbps 以下 RTT 基本不变，直到最高的 25 Mbps 也没有出现拐点。"},
      {{step(1, 0, 0, 1), step(2, 0, 0, 2)},
       false,
       "已按 Ctrl+C 中断",
       "扫描未完成：已按 Ctrl+C 中断。目前所知：在 2 Mbps 以下 RTT 基本不变。"},
      {{SweepStep{1, "", std::nullopt, false, false}},
       false,
       "探针服务器没有应答，测速中止： UDP 探针认证无响应。",
       "扫描未完成：探针服务器没有应答，测速中止： UDP 探针认证无响应。还没有完成的测速。"},
  };
  for (const auto& c : kCases) {
    SweepOutcome outcome{c.steps, c.completed, c.stop};
    EXPECT_EQ(verdictText(outcome, range), c.want);
  }
}

TEST(SweepVerdict, TableListsStepsByRate) {
  // Given as 8 before 4 so that the sorting shows. The added delay is printed with its sign and
  // one decimal: 160.04 becomes +160.0.
  SweepOutcome outcome{{step(8, 160.04, 22.4, 6.2), step(4, -0.1, 0, 4)}, true, ""};
  // A run without a reading still gets its row, with dashes for the numbers and the grade, and is
  // neither good nor overloaded.
  outcome.steps.push_back(SweepStep{9, "c.json", std::nullopt, false, false});
  // The table keeps only the file name of this path. The row for 8 Mbps also shows grade A beside
  // an overloaded verdict, since the helper's grade is fixed and the table prints it as it is.
  outcome.steps[0].reportPath = "/reports/chongqing-8M-rtt-20261217-160102-42.json";
  EXPECT_EQ(stepTable(outcome),
            "  码率 Mbps  收到 Mbps  丢包 %  增加延迟 ms  等级    判定  报告\n"
            "          4       4.00    0.00         -0.1     A    正常  r.json\n"
            "          8       6.20   22.40       +160.0     A    过载  "
            "chongqing-8M-rtt-20261217-160102-42.json\n"
            "          9          -       -            -     -  未完成  c.json\n");
}

}  // namespace
}  // namespace vantor::sweep
