// Running iperf3 and judging its outcome, with the helper child standing in for iperf3.
#include "runner/iperf_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/thread.h"
#include "platform/timer.h"
#include "runner/iperf_args.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Exercises the text filter, the environment filter and the capture writers directly, then whole
// runs in which a helper program takes the place of iperf3. The helper reads its actions from an
// environment variable that is set in this process around each run and reaches the child with the
// rest of the environment. FIFOs hold the child at a known point, and a manual clock moves the
// time limit without real waiting. The expected messages are spelled out here rather than shared
// with the implementation, so a change of wording there fails these tests.
constexpr const char* kOutputTooLarge = "iperf3 输出超过 1 MB，测试已停止。";
constexpr const char* kCancelled = "测试已取消，iperf3 已停止。";
constexpr const char* kCannotStart =
    "无法启动 iperf3，请检查程序是否与本机系统兼容，以及是否具有执行权限。";
constexpr const char* kNoReport = "iperf3 未返回有效的 JSON 测试报告。";
constexpr const char* kServerBusy = "日本测试服务器正忙，请等待另一端测试结束后再试。";
constexpr const char* kReportedError = "iperf3 测试失败：";
constexpr const char* kRunFailed = "iperf3 测试失败，请检查网络和 iperf3 服务。";
constexpr const char* kNoEnd = "iperf3 报告缺少结束统计，测试未完成。";

// Enough for a success: an object without an error member whose end member is a non-empty object.
constexpr const char* kReport = R"({"start":{"x":[1,2]},"end":{"sum":{"bytes":1}}})";

// Values that pass validation, so a test can change one field and see the effect of that field
// alone. The duration of 5 gives these runs a time limit of 25 seconds.
combinedConfig helperConfig() {
  combinedConfig c;
  c.serverIP = "127.0.0.1";
  c.iperfPort = 5201;
  c.iperfDirection = "upload";
  c.targetMbps = 1;
  c.durationSeconds = 5;
  c.datagramLength = 1200;
  c.iperfPath = testing::childHelperPath();
  return c;
}

// Runs the helper child as iperf3 with `actions`.
iperfResult runHelper(std::initializer_list<std::string> actions,
                      const ContextPtr& ctx = Context::background(),
                      const combinedConfig& config = helperConfig()) {
  // Has to stay in scope during the call, because runIperf reads the environment while it prepares
  // the child. The call blocks until the child has ended, so restoring the variable afterwards is
  // early enough.
  testing::ScopedEnv env(testing::kHelperActionsVariable, testing::helperActions(actions));
  return runIperf(ctx, config);
}

void expectInstantsSet(const iperfResult& r, const std::string& name) {
  EXPECT_FALSE(r.started.isZero()) << name;
  EXPECT_FALSE(r.ended.isZero()) << name;
  EXPECT_FALSE(r.started.mono.has_value()) << name;
  // Equal instants pass, since a run that fails before starting a child may read the same time
  // twice.
  EXPECT_GE(wallDifference(r.started, r.ended).count(), 0) << name;
}

TEST(IperfDiagnostic, MakesOneTrimmedLineOfAtMost250CodePoints) {
  const std::string a300(300, 'a');
  // Each of these characters takes three bytes, which tells a limit in code points from one in
  // bytes: the expected cut is at byte 750, not 250.
  const std::string han260 = [] {
    std::string s;
    for (int i = 0; i < 260; ++i) s += "测";
    return s;
  }();
  // The row with control characters passes its length, 11, because the embedded NUL would
  // otherwise end the string. Its literal is split so that letters such as c are not read as part
  // of the hex escape before them. In the last row the 250th code point is the space before "cut";
  // trimming happens before cutting, so that space stays.
  static const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", "plain"},
      {"  \t\r\n error text \n", "error text"},
      {"line1\nline2\r\nline3", "line1 line2  line3"},
      {std::string("a\0b\x7f"
                   "c\xc2\x85"
                   "d\xc2\x9f"
                   "e",
                   11),
       "a b c d e"},
      {"bad \xff\xfe byte", "bad \xef\xbf\xbd\xef\xbf\xbd byte"},
      {"\xe6\xb5", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc2\xa0\xe3\x80\x80wide\xe2\x80\xa8\xe2\x80\x83", "wide"},
      {" \n\t\x01\x1f\xc2\xa0 ", ""},
      {"", ""},
      {a300, std::string(250, 'a')},
      {han260, han260.substr(0, 250 * 3)},
      {std::string(249, 'b') + " cut", std::string(249, 'b') + " "},
  };
  for (const auto& c : kCases) EXPECT_EQ(iperfDiagnostic(c.in), c.want) << c.in;
}

TEST(IperfEnvironment, DropsEveryCaseFoldingOfTheKeyVariable) {
  // The entry with U+212A, the Kelvin sign, must go because that sign folds to k.
  // "=PROBE_TOKEN=kept" stays: its first "=" is at position 0, so its name is empty.
  // "PROBE_TOKEN==x" goes, as its name ends at the first of the two signs.
  const std::vector<std::string> parent = {
      "PATH=/usr/bin",      "PROBE_TOKEN=secret", "probe_token=secret2", "PROBE_TO\u212AEN=k",
      "PROBE_TOKEN",        "Probe_Token=",       "PROBE_TOKENS=kept",   "XPROBE_TOKEN=kept",
      "PROBE_TOKEN_X=kept", "=PROBE_TOKEN=kept",  "HOME=/root",          "PROBE_TOKEN==x"};
  const std::vector<std::string> want = {"PATH=/usr/bin",     "PROBE_TOKENS=kept",
                                         "XPROBE_TOKEN=kept", "PROBE_TOKEN_X=kept",
                                         "=PROBE_TOKEN=kept", "HOME=/root"};
  EXPECT_EQ(iperfEnvironment(parent), want);
}

TEST(IperfWriter, LimitCountsBothStreamsAndExactlyOneMebibyteFits) {
  iperfCapture capture;
  int cancels = 0;
  capture.cancel = [&] { ++cancels; };
  iperfWriter out{&capture, false};
  iperfWriter err{&capture, true};
  // The running total goes to 1000000, then 1048575, stays there for the empty chunk, and reaches
  // exactly 1048576 without an error. The next byte is refused with nothing stored. The last row
  // is an empty chunk that would fit, but it is refused too because the overflow flag stays set.
  static const struct {
    bool toStderr;
    std::size_t size;
    std::size_t stored;
    bool limit;
  } kSteps[] = {
      {false, 1000000, 1000000, false},
      {true, 48575, 48575, false},
      {false, 0, 0, false},
      {true, 1, 1, false},
      {false, 1, 0, true},
      {true, 5, 0, true},
      {false, 0, 0, true},
  };
  int step = 0;
  for (const auto& s : kSteps) {
    // A different fill letter for each stream lets the comparison of the buffers below catch bytes
    // stored in the wrong one.
    const SinkWrite w = (s.toStderr ? err : out).Write(std::string(s.size, s.toStderr ? 'e' : 'o'));
    EXPECT_EQ(w.stored, s.stored) << "step " << step;
    EXPECT_EQ(!w.error.ok(), s.limit) << "step " << step;
    if (!w.error.ok()) {
      EXPECT_EQ(w.error.error().message, "iperf3 output limit exceeded");
    }
    ++step;
  }
  // One call for each of the three refused writes; the cancel action is not limited to the first.
  EXPECT_EQ(cancels, 3);
  // The remaining checks read fields guarded by this mutex.
  MutexLock lock(capture.mu);
  EXPECT_EQ(capture.total, kCaptureLimitBytes);
  EXPECT_EQ(capture.stdoutBytes, std::string(1000000, 'o'));
  EXPECT_EQ(capture.stderrBytes, std::string(48576, 'e'));
  EXPECT_TRUE(capture.exceeded);
}

TEST(IperfWriter, ChunkCrossingTheLimitIsCutAtIt) {
  iperfCapture capture;
  std::atomic<int> cancels = 0;
  capture.cancel = [&] { ++cancels; };
  iperfWriter err{&capture, true};
  // A single chunk larger than the whole limit: its first 1048576 bytes are kept and the last 10
  // dropped, rather than the chunk being refused as a whole.
  const SinkWrite w = err.Write(std::string(kCaptureLimitBytes + 10, 'e'));
  EXPECT_EQ(w.stored, kCaptureLimitBytes);
  ASSERT_FALSE(w.error.ok());
  EXPECT_EQ(cancels, 1);
  MutexLock lock(capture.mu);
  EXPECT_EQ(capture.stderrBytes.size(), kCaptureLimitBytes);
}

TEST(IperfWriter, ConcurrentWritersNeverStoreMoreThanTheLimit) {
  iperfCapture capture;
  std::atomic<int> cancels = 0;
  capture.cancel = [&] { ++cancels; };
  auto writeMany = [&](bool toStderr) {
    iperfWriter w{&capture, toStderr};
    // One thread offers at most 800 * 999 = 799200 bytes, so the limit is crossed only by both
    // together, at 1598400. After 1049 full chunks 625 bytes of room are left, so the chunk that
    // crosses the limit must be cut to fill the capture exactly.
    const std::string chunk(999, toStderr ? 'e' : 'o');
    for (int i = 0; i < 800; ++i) {
      if (!w.Write(chunk).error.ok()) break;
    }
  };
  {
    // Both threads are joined at the end of this block, before the totals are read.
    JoiningThread a(writeMany, false);
    JoiningThread b(writeMany, true);
  }
  MutexLock lock(capture.mu);
  EXPECT_EQ(capture.total, kCaptureLimitBytes);
  EXPECT_EQ(capture.stdoutBytes.size() + capture.stderrBytes.size(), kCaptureLimitBytes);
  EXPECT_TRUE(capture.exceeded);
  // One or two calls are possible: the other thread may have finished its 800 writes before the
  // limit was crossed, or it may be refused as well.
  EXPECT_GE(cancels, 1);
}

// Each row of the outcome table, reached by a child that behaves accordingly.
TEST(RunIperf, ClassifiesTheChildsOutcome) {
  const std::string a300(300, 'a');
  // nested(2) gives "[[0]]". The object around it in the rows below adds one level, so nested(15)
  // makes 16 levels, the deepest accepted, and nested(16) makes 17.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "0" + std::string(depth, ']');
  };
  // A marker for "the raw report equals what the child wrote". It differs from an empty wantRaw,
  // which demands that no report was kept.
  static const std::string kSame = "<stdout>";
  // Rows that meet two conditions at once pin the order of the checks: "{}" with exit status 3
  // gives the failed-run message, not the missing-end one, and a reported error wins over a
  // failing status. Raw output is kept whenever it is valid JSON within the depth bound, even for
  // null or an array, which still count as no report. Two spaces in an expected text come from two
  // neighbouring control characters, as in "boom\n\tdetail".
  const struct {
    std::string name;
    std::vector<std::string> actions;
    std::string want;
    std::string stdoutText;  // what the child writes on standard output
    std::string wantRaw;     // kSame: the standard output unchanged
  } kCases[] = {
      {"success keeps surrounding white space",
       {"--err", "warning\n", "--exit", "0"},
       "",
       std::string("\n  ") + kReport + " \r\n",
       kSame},
      {"error member null", {}, "", R"({"error":null,"end":{"a":1}})", kSame},
      {"error member not a string", {}, "", R"({"error":{"m":"x"},"end":{"a":1}})", kSame},
      {"last of duplicate end members counts", {}, "", R"({"end":{},"end":{"a":1}})", kSame},
      {"empty object", {}, kNoEnd, "{}", kSame},
      {"end null", {}, kNoEnd, R"({"end":null})", kSame},
      {"end array", {}, kNoEnd, R"({"end":[1]})", kSame},
      {"end empty", {}, kNoEnd, R"({"end":{},"x":1})", kSame},
      {"end empty last", {}, kNoEnd, R"({"end":{"a":1},"end":{ }})", kSame},
      {"end text", {}, kNoEnd, R"({"end":"done"})", kSame},
      {"complete report with failing status",
       {"--err", "boom\n\tdetail\n", "--exit", "1"},
       std::string(kRunFailed) + " boom  detail",
       kReport,
       kSame},
      {"empty object with failing status", {"--exit", "3"}, kRunFailed, "{}", kSame},
      {"standard error only white space",
       {"--err", " \n\t\r ", "--exit", "2"},
       kRunFailed,
       kReport,
       kSame},
      {"crash by signal",
       {"--err", "dying", "--signal", "9"},
       std::string(kRunFailed) + " dying",
       kReport,
       kSame},
      {"error with line breaks",
       {},
       std::string(kReportedError) + "line1 line2  line3",
       R"({"error":"line1\nline2\r\nline3","end":{"a":1}})",
       kSame},
      {"error only white space",
       {"--exit", "1"},
       kReportedError,
       R"({"error":" \n \r\n\t ","end":{"a":1}})",
       kSame},
      {"error of 300 characters",
       {},
       std::string(kReportedError) + std::string(250, 'a'),
       R"({"error":")" + a300 + R"("})",
       kSame},
      {"error with invalid UTF-8 and controls",
       {},
       std::string(kReportedError) + "bad \xef\xbf\xbd x  y",
       "{\"error\":\"bad \xff x\\u0000\\u009fy\"}",
       kSame},
      {"error beats failing status",
       {"--err", "ignored", "--exit", "1"},
       std::string(kReportedError) + "unable to connect to server",
       R"({"error":"unable to connect to server"})",
       kSame},
      {"busy server in any letter case",
       {"--exit", "1"},
       kServerBusy,
       R"({"error":"the Server Is BUSY running a test. try again later"})",
       kSame},
      {"busy server with a complete report",
       {},
       kServerBusy,
       R"({"error":"SERVER IS BUSY","end":{"a":1}})",
       kSame},
      {"busy text escaped", {}, kServerBusy, R"({"error":"server\u0020is busy"})", kSame},
      {"nothing at all", {}, kNoReport, "", ""},
      {"garbage with a reason on standard error",
       {"--err", "iperf3: error - unable to connect\n", "--exit", "1"},
       std::string(kNoReport) + " iperf3: error - unable to connect",
       "garbage\n",
       ""},
      {"report followed by other text", {}, kNoReport, std::string(kReport) + " tail", ""},
      {"two reports", {}, kNoReport, std::string(kReport) + kReport, ""},
      {"truncated report", {"--signal", "9"}, kNoReport, R"({"start":{"x":)", ""},
      {"JSON null", {}, kNoReport, "null", kSame},
      {"JSON array", {}, kNoReport, " [1,{\"end\":{\"a\":1}}]\n", kSame},
      {"JSON text", {}, kNoReport, "\"end\"", kSame},
      {"invalid UTF-8 outside strings",
       {"--err", "\xff\xfe oops\x01"},
       std::string(kNoReport) + " \xef\xbf\xbd\xef\xbf\xbd oops",
       "\xff{}",
       ""},
      {"16 levels of nesting", {}, "", R"({"end":{"a":1},"x":)" + nested(15) + "}", kSame},
      {"17 levels of nesting", {}, kNoReport, R"({"end":{"a":1},"x":)" + nested(16) + "}", ""},
      {"17 levels with an error member",
       {"--exit", "1"},
       kNoReport,
       R"({"error":"x","end":{"a":1},"x":)" + nested(16) + "}",
       ""},
      {"standard error of controls only",
       {"--err", "\x01\x02\n\x7f", "--exit", "1"},
       kNoReport,
       "bad",
       ""},
  };
  testing::TempDir dir;
  for (const auto& c : kCases) {
    // The output travels through a file, so its line breaks and invalid bytes need not fit into an
    // environment variable.
    const auto file = dir.write("stdout", c.stdoutText);
    // Placed before the row's own actions, so that the output is written before an exit or a
    // signal ends the child.
    std::vector<std::string> actions = {"--out-file", file.string()};
    actions.insert(actions.end(), c.actions.begin(), c.actions.end());
    testing::ScopedEnv env(testing::kHelperActionsVariable, [&] {
      std::string joined;
      // Joins the actions with the separator byte 0x1f; the first one gets none because the string
      // is still empty then.
      for (const auto& a : actions) joined += (joined.empty() ? "" : "\x1f") + a;
      return joined;
    }());
    const auto r = runIperf(Context::background(), helperConfig());
    EXPECT_EQ(r.errorText, c.want) << c.name;
    EXPECT_EQ(r.rawJSON, c.wantRaw == kSame ? c.stdoutText : c.wantRaw) << c.name;
    expectInstantsSet(r, c.name);
  }
}

TEST(RunIperf, ValidatesAndLooksUpBeforeStartingAnything) {
  static const struct {
    const char* name;
    void (*change)(combinedConfig&);
    const char* want;
  } kCases[] = {
      {"duration 0", [](combinedConfig& c) { c.durationSeconds = 0; },
       "iperf3 测试参数超出允许范围。"},
      {"address", [](combinedConfig& c) { c.serverIP = "-x"; }, "iperf3 服务器地址不正确。"},
      {"missing program", [](combinedConfig& c) { c.iperfPath = "/nonexistent/iperf3"; },
       "无法找到指定的 iperf3，请检查程序路径和执行权限。"},
      {"bad path", [](combinedConfig& c) { c.iperfPath += "\n"; }, "iperf3 程序路径不正确。"},
  };
  testing::TempDir dir;
  testing::Fifo fifo(dir.path());
  for (const auto& c : kCases) {
    // A fresh configuration for each row keeps one row's change from reaching the next.
    auto config = helperConfig();
    c.change(config);
    // A child started by mistake would block on the FIFO that nobody reads until the time limit.
    const auto r =
        runHelper({"--notify", fifo.path(), "--out", kReport}, Context::background(), config);
    EXPECT_EQ(r.errorText, c.want) << c.name;
    EXPECT_EQ(r.rawJSON, "") << c.name;
    expectInstantsSet(r, c.name);
  }
}

TEST(RunIperf, NoProgramAnywhereGivesTheInstallMessage) {
  testing::TempDir dir;
  // An empty directory as PATH and no LOCALAPPDATA keep an iperf3 installed on the test machine
  // from being found through either.
  testing::ScopedEnv path("PATH", dir.path().string());
  testing::ScopedEnv lad("LOCALAPPDATA", std::nullopt);
  auto config = helperConfig();
  // Without a configured path the program has to be searched for, which leads to another message
  // than a configured path that does not exist.
  config.iperfPath = "";
  const auto r = runIperf(Context::background(), config);
  EXPECT_EQ(r.errorText, "未找到 iperf3。请先安装，或使用 --iperf-path 指定程序路径。");
  expectInstantsSet(r, "lookup");
}

TEST(RunIperf, ProgramTheSystemRefusesToStart) {
  testing::TempDir dir;
  auto config = helperConfig();
  // Named as Windows looks programs up; elsewhere the name does not matter.
  config.iperfPath =
      dir.write("iperf3.exe", "\x01\x02 not a program\n", testing::kExecutable).string();
  // The file exists and is executable, so the lookup accepts it and the failure comes only from
  // the attempt to start it.
  const auto r = runIperf(Context::background(), config);
  EXPECT_EQ(r.errorText, kCannotStart);
  EXPECT_EQ(r.rawJSON, "");
  expectInstantsSet(r, "refused");
}

// The child sees the iperf3 arguments, the parent's environment without the key variable in
// any letter case, only its standard streams and the null device as input.
TEST(RunIperf, ChildGetsArgumentsEnvironmentAndDescriptorsAsSpecified) {
  // The three spellings of the variable carry values that all contain "secret", so one substring
  // check on the child's report covers them all. PROBE_TOKENS differs by a single letter and shows
  // that whole names are compared, not prefixes.
  testing::ScopedEnv token("PROBE_TOKEN", "secret-one");
  testing::ScopedEnv lower("probe_token", "secret-two");
  testing::ScopedEnv kelvin("PROBE_TO\u212AEN", "secret-three");
  testing::ScopedEnv kept("PROBE_TOKENS", "kept-value");
  testing::TempDir dir;
  // Open and inheritable in this process; the descriptor list expected below has only 0, 1 and 2,
  // so a leak of this file would show.
  testing::InheritableFile leaked(dir.write("leak-marker", "x"));
  ASSERT_TRUE(leaked.isOpen());
  auto config = helperConfig();
  // Adds -R at the end of the expected arguments. The target of 1 appears there as "1M".
  config.iperfDirection = "download";
  const auto r = runHelper({"--report"}, Context::background(), config);
  // Stops here on failure, because the checks below search the raw report, which would then say
  // little.
  ASSERT_EQ(r.errorText, "");
  EXPECT_THAT(r.rawJSON, HasSubstr(R"("args":["-4","-c","127.0.0.1","-p","5201","-u","-b","1M",)"
                                   R"("-l","1200","-t","5","-i","1","-J","--get-server-output",)"
                                   R"("--connect-timeout","5000","-R"])"));
  EXPECT_THAT(r.rawJSON, HasSubstr("\"PROBE_TOKENS=kept-value\""));
  EXPECT_THAT(r.rawJSON, Not(HasSubstr("secret")));
  EXPECT_THAT(r.rawJSON, HasSubstr(R"("fds":[0,1,2])"));
  EXPECT_THAT(r.rawJSON, HasSubstr(R"("stdin":"null-device")"));
}

// A file this process holds open for any child to inherit does not reach iperf3; the helper
// says so on its standard error, which the no-report message carries.
TEST(RunIperf, InheritableHandleStaysOutOfTheChild) {
  testing::TempDir dir;
  testing::InheritableFile leaked(dir.write("leak-marker", "x"));
  ASSERT_TRUE(leaked.isOpen());
  // Nothing is written to standard output, so the run ends with the no-report message and the
  // helper's answer follows it.
  const auto r = runHelper({"--handle", leaked.number()});
  EXPECT_EQ(r.errorText, std::string(kNoReport) + " closed");
}

TEST(RunIperf, ExactlyTheLimitIsKeptAndOneByteMoreStopsTheRun) {
  // The report is 47 bytes long, which leaves 1048529 for standard error. Both streams count
  // towards one limit, so together they fill it exactly.
  const std::size_t room = kCaptureLimitBytes - std::string_view(kReport).size();
  const auto atLimit = runHelper({"--out", kReport, "--flood-err", std::to_string(room)});
  // Any amount of standard error within the limit leaves a successful run successful.
  EXPECT_EQ(atLimit.errorText, "");
  EXPECT_EQ(atLimit.rawJSON, kReport);

  // The two streams are copied side by side, so the byte that does not fit is cut from whichever
  // arrived last: the report is kept whole, or cut short and then not kept at all.
  const auto over = runHelper({"--out", kReport, "--flood-err", std::to_string(room + 1)});
  EXPECT_EQ(over.errorText, kOutputTooLarge);
  EXPECT_THAT(over.rawJSON, AnyOf(std::string(kReport), std::string()));
}

// A child that keeps writing is killed at the limit: the run ends although the child would not.
TEST(RunIperf, FloodingChildIsStopped) {
  for (const char* stream : {"--flood", "--flood-err"}) {
    const auto start = monoNow();
    // About 95 times the limit, followed by a hang, so the child would not end without being
    // killed.
    const auto r = runHelper({stream, "100000000", "--hang"});
    // The message shows what stopped the child: the time limit of 25 seconds would also end the
    // run within the bound below, but with another text.
    EXPECT_EQ(r.errorText, kOutputTooLarge) << stream;
    EXPECT_EQ(r.rawJSON, "") << stream;
    EXPECT_LT(monoNow() - start, 60s) << stream;
  }
}

TEST(RunIperf, CancelledRunIsReportedAsCancelledEvenWithACompleteReport) {
  testing::TempDir dir;
  testing::Fifo fifo(dir.path());
  auto ctx = Context::withCancel(Context::background());
  // Declared after the FIFO and the context it uses, so it is joined before they are destroyed. It
  // cancels only when the child has reached its notify action, which comes after the report was
  // written.
  JoiningThread canceller([&] {
    fifo.waitForWriter();
    ctx->cancel();
  });
  const auto r = runHelper({"--out", kReport, "--notify", fifo.path(), "--hang"}, ctx);
  EXPECT_EQ(r.errorText, kCancelled);
  // The report was complete before the cancellation, so it is kept next to the failure message.
  EXPECT_EQ(r.rawJSON, kReport);
  expectInstantsSet(r, "cancelled");
}

TEST(RunIperf, AlreadyCancelledContextStartsNoChild) {
  testing::TempDir dir;
  testing::Fifo fifo(dir.path());
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const auto r = runHelper({"--notify", fifo.path(), "--out", kReport}, ctx);
  // The caller's context is checked before the process error, so the message is the same however
  // the process call reports that nothing was started.
  EXPECT_EQ(r.errorText, kCancelled);
  EXPECT_EQ(r.rawJSON, "");
}

// A grandchild holding the output open cannot stretch the run, and does not outlive it. On the
// real clock: the output must be read within the grace for the outcome to show it.
TEST(RunIperf, GrandchildHoldingTheOutputIsCutOffAndKilled) {
  const auto r = runHelper({"--grandchild", "--out", kReport, "--exit", "0"});
  // The child exited with status 0 and its report is complete, yet the run fails because the
  // output was still open when the grace of 400 milliseconds ended. The grandchild's words on
  // standard error, ending in its process id, become the diagnostic.
  EXPECT_THAT(r.errorText, ::testing::StartsWith(std::string(kRunFailed) + " grandchild "));
  EXPECT_EQ(r.rawJSON, kReport);
  // The process id is whatever follows the last space of the message.
  const long long pid = std::stoll(r.errorText.substr(r.errorText.rfind(' ') + 1));
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

// The time limit is the duration plus 20 seconds from the start of the run, to the nanosecond.
TEST(RunIperf, ChildThatNeverEndsIsKilledAtTheTimeLimit) {
  ManualClock clock;
  testing::TempDir dir;
  testing::Fifo fifo(dir.path());
  // Set before the run starts on the other thread and kept until after its result is taken, so the
  // child is certain to see it.
  testing::ScopedEnv env(
      testing::kHelperActionsVariable,
      testing::helperActions({"--out", kReport, "--notify", fifo.path(), "--hang"}));
  auto config = helperConfig();
  config.durationSeconds = 10;
  auto running =
      std::async(std::launch::async, [&] { return runIperf(Context::background(clock), config); });
  fifo.waitForWriter();  // the child runs and has written its report
  clock.advance(30s - 1ns);
  // A short wait in real time, as the manual clock stands still. It gives a kill that came too
  // early a chance to show.
  EXPECT_EQ(running.wait_for(20ms), std::future_status::timeout) << "killed before the limit";
  clock.advance(1ns);
  const auto r = running.get();
  EXPECT_EQ(r.errorText, "iperf3 测试超时，请检查服务器和 TCP/UDP 测试端口。");
  EXPECT_EQ(r.rawJSON, kReport);
  expectInstantsSet(r, "time limit");
}

// The time limit passes while the child has already exited by itself (a client paused by a
// debugger or a suspended machine sees both at once): the run is judged by how the child ended,
// not as a timeout. Here the exit is seen just before the limit, while a grandchild holds the
// output open, so the limit passes in the output's grace.
TEST(RunIperf, ChildThatExitedBeforeTheTimeLimitWasSeenIsJudgedByHowItEnded) {
  ManualClock clock;
  testing::TempDir written, exiting;
  testing::Fifo reportWritten(written.path());
  testing::Fifo mayExit(exiting.path());
  testing::ScopedEnv env(
      testing::kHelperActionsVariable,
      testing::helperActions({"--out", kReport, "--grandchild", "--notify", reportWritten.path(),
                              "--notify", mayExit.path(), "--exit", "0"}));
  auto config = helperConfig();
  config.durationSeconds = 10;
  auto running =
      std::async(std::launch::async, [&] { return runIperf(Context::background(clock), config); });
  reportWritten.waitForWriter();
  // Puts the clock at 29.8 seconds. The child exits there and its grace of 400 milliseconds runs
  // to 30.2, so the two advances below land on the limit at 30.0 and on the end of the grace.
  clock.advance(30s - 200ms);
  mayExit.waitForWriter();
  // Without this wait the clock could move before the grace timer exists; the timer would then
  // start later, and the last advance would not reach its end.
  clock.awaitPending(2);  // the time limit, and the output's grace after the exit
  clock.advance(200ms);   // the time limit passes
  clock.advance(200ms);   // the grace ends
  const auto r = running.get();
  // The wording rules out a timeout: the deadline has passed, but the child had already ended by
  // itself. Later lines need this form to read the process id.
  ASSERT_THAT(r.errorText, ::testing::StartsWith(std::string(kRunFailed) + " grandchild "));
  EXPECT_EQ(r.rawJSON, kReport);
  const long long pid = std::stoll(r.errorText.substr(r.errorText.rfind(' ') + 1));
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

}  // namespace
}  // namespace vantor
