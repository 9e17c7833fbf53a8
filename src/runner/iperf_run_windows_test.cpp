// Running iperf3 on Windows, with the Windows build of the helper child standing in for it:
// arguments, the environment without the key, no inherited handles, exit statuses, the output
// limit, a flood, cancellation and a grandchild that holds the output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "runner/iperf_run.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOutputTooLarge = "iperf3 输出超过 1 MB，测试已停止。";
constexpr const char* kCancelled = "测试已取消，iperf3 已停止。";
constexpr const char* kCannotStart =
    "无法启动 iperf3，请检查程序是否与本机系统兼容，以及是否具有执行权限。";
constexpr const char* kRunFailed = "iperf3 测试失败，请检查网络和 iperf3 服务。";
constexpr const char* kReport = R"({"start":{"x":[1,2]},"end":{"sum":{"bytes":1}}})";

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

iperfResult runHelper(std::initializer_list<std::string> actions,
                      const ContextPtr& ctx = Context::background(),
                      const combinedConfig& config = helperConfig()) {
  testing::ScopedEnv env(testing::kHelperActionsVariable, testing::helperActions(actions));
  return runIperf(ctx, config);
}

TEST(WindowsRunIperf, OutcomesOfTheChild) {
  static const struct {
    const char* name;
    std::initializer_list<std::string> actions;
    std::string want;
  } kCases[] = {
      {"report and status 0", {"--out", kReport, "--exit", "0"}, ""},
      {"report and status 3",
       {"--out", kReport, "--err", "broke\r\n", "--exit", "3"},
       std::string(kRunFailed) + " broke"},
      {"killed", {"--out", kReport, "--signal", "9"}, kRunFailed},
      {"no report",
       {"--err", "iperf3: error - unable to connect"},
       "iperf3 未返回有效的 JSON 测试报告。 iperf3: error - unable to connect"},
  };
  for (const auto& c : kCases) {
    const auto r = runHelper(c.actions);
    EXPECT_EQ(r.errorText, c.want) << c.name;
    EXPECT_FALSE(r.started.isZero()) << c.name;
    EXPECT_GE(wallDifference(r.started, r.ended).count(), 0) << c.name;
  }
}

// The child sees the iperf3 arguments, the parent's environment without the key variable in
// any letter case, only its standard handles and the null device as input.
TEST(WindowsRunIperf, ChildGetsArgumentsEnvironmentAndHandlesAsSpecified) {
  testing::ScopedEnv token("PROBE_TOKEN", "secret-one");
  testing::ScopedEnv kelvin("PROBE_TO\u212AEN", "secret-three");
  testing::ScopedEnv kept("PROBE_TOKENS", "kept-value");
  auto config = helperConfig();
  config.iperfDirection = "download";
  const auto r = runHelper({"--report"}, Context::background(), config);
  ASSERT_EQ(r.errorText, "");
  EXPECT_THAT(r.rawJSON, HasSubstr(R"("args":["-4","-c","127.0.0.1","-p","5201","-u","-b","1M",)"
                                   R"("-l","1200","-t","5","-i","1","-J","--get-server-output",)"
                                   R"("--connect-timeout","5000","-R"])"));
  EXPECT_THAT(r.rawJSON, HasSubstr("\"PROBE_TOKENS=kept-value\""));
  EXPECT_THAT(r.rawJSON, Not(HasSubstr("secret")));
  EXPECT_THAT(r.rawJSON, HasSubstr(R"("fds":[0,1,2])"));
  EXPECT_THAT(r.rawJSON, HasSubstr(R"("stdin":"null-device")"));
}

// An inheritable handle of this process does not reach iperf3; the helper says so on its
// standard error, which the no-report message carries.
TEST(WindowsRunIperf, InheritableHandleStaysOutOfTheChild) {
  testing::TempDir dir;
  const auto marker = dir.write("leak-marker", "x");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE leaked = ::CreateFileW(marker.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
  const auto r = runHelper({"--handle", std::to_string(reinterpret_cast<std::intptr_t>(leaked))});
  ::CloseHandle(leaked);
  EXPECT_EQ(r.errorText, "iperf3 未返回有效的 JSON 测试报告。 closed");
}

TEST(WindowsRunIperf, ExactlyTheLimitIsKeptAndOneByteMoreStopsTheRun) {
  const std::size_t room = kCaptureLimitBytes - std::string_view(kReport).size();
  const auto atLimit = runHelper({"--out", kReport, "--flood-err", std::to_string(room)});
  EXPECT_EQ(atLimit.errorText, "");
  EXPECT_EQ(atLimit.rawJSON, kReport);

  const auto over = runHelper({"--out", kReport, "--flood-err", std::to_string(room + 1)});
  EXPECT_EQ(over.errorText, kOutputTooLarge);
  EXPECT_EQ(over.rawJSON, kReport);
}

// A child that keeps writing is killed at the limit: the run ends although the child would not.
TEST(WindowsRunIperf, FloodingChildIsStopped) {
  for (const char* stream : {"--flood", "--flood-err"}) {
    const auto start = monoNow();
    const auto r = runHelper({stream, "100000000", "--hang"});
    EXPECT_EQ(r.errorText, kOutputTooLarge) << stream;
    EXPECT_LT(monoNow() - start, 60s) << stream;
  }
}

TEST(WindowsRunIperf, CancelledRunIsReportedAsCancelledEvenWithACompleteReport) {
  testing::TempDir dir;
  testing::Fifo fifo(dir.path());
  auto ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    fifo.waitForWriter();
    ctx->cancel();
  });
  const auto r = runHelper({"--out", kReport, "--notify", fifo.path(), "--hang"}, ctx);
  EXPECT_EQ(r.errorText, kCancelled);
  EXPECT_EQ(r.rawJSON, kReport);
}

TEST(WindowsRunIperf, FileThatIsNoProgramCannotStart) {
  testing::TempDir dir;
  auto config = helperConfig();
  config.iperfPath = dir.write("iperf3.exe", "\x01\x02 not a program\n").string();
  const auto r = runIperf(Context::background(), config);
  EXPECT_EQ(r.errorText, kCannotStart);
}

// A grandchild holding the output open cannot stretch the run, and does not outlive it.
TEST(WindowsRunIperf, GrandchildHoldingTheOutputIsCutOffAndKilled) {
  const auto r = runHelper({"--grandchild", "--out", kReport, "--exit", "0"});
  EXPECT_THAT(r.errorText, ::testing::StartsWith(std::string(kRunFailed) + " grandchild "));
  EXPECT_EQ(r.rawJSON, kReport);
  const long long pid = std::stoll(r.errorText.substr(r.errorText.rfind(' ') + 1));
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

}  // namespace
}  // namespace vantor
