// The driver's run steps: the key wiped on every return that obtained it, and an interrupt
// during the name lookup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>

#include "cli/resolve.h"
#include "cli/run.h"
#include "platform/thread.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kKey = "0123456789abcdef-key";

Options optionsFor(const std::string& host) {
  Options o;
  o.host = host;
  o.iperfPath = testing::childHelperPath();
  o.mbps = 5;
  o.duration = 5;
  return o;
}

bool allZero(const SecretBytes& key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.data()[i] != 0) return false;
  }
  return true;
}

TEST(RunMeasurement, KeyIsZeroAfterAFailedResolution) {
  ScopedEnv token("PROBE_TOKEN", kKey);
  SecretBytes key;
  RunSeams seams;
  seams.keyBuffer = &key;
  seams.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
    return Error("no such host");
  };
  std::ostringstream out, err;
  const int status =
      runMeasurement(optionsFor("measurement.example"), InputFile{}, out, err, seams);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), std::string(kResolveFailed) + "\n");
  ASSERT_EQ(key.size(), std::strlen(kKey));
  EXPECT_TRUE(allZero(key));
}

// A completed run (iperf3 played by the helper child, no probe server on the port): the report
// is saved, the summary printed, and the key wiped all the same.
TEST(RunMeasurement, KeyIsZeroAfterACompletedRun) {
  TempDir dir;
  ScopedEnv token("PROBE_TOKEN", kKey);
  ScopedEnv actions(testing::kHelperActionsVariable, testing::helperActions({"--report"}));
  SecretBytes key;
  RunSeams seams;
  seams.keyBuffer = &key;
  Options options = optionsFor("127.0.0.1");
  options.probePort = 9;  // discard port: nothing answers there on a test machine
  options.output = (dir.path() / "r.json").string();
  std::ostringstream out, err;
  const int status = runMeasurement(options, InputFile{}, out, err, seams);
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_NE(out.str().find("报告已保存： " + options.output + "\n"), std::string::npos);
  EXPECT_NE(out.str().find("UDP RTT 未取得有效数据，报告中保持未知： "), std::string::npos);
  ASSERT_EQ(key.size(), std::strlen(kKey));
  EXPECT_TRUE(allZero(key));
}

// An interrupt while the name lookup hangs ends the run at once with the resolution message;
// no measurement starts and no report is written.
TEST(RunMeasurement, InterruptDuringLookupGivesTheResolutionMessage) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds a signal handler back while its thread is blocked in "
                  "read(), so a process-directed signal may never reach the listener here";
#endif
  TempDir dir;
  ScopedEnv token("PROBE_TOKEN", kKey);
  std::promise<void> entered;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  RunSeams seams;
  seams.lookup = [&entered, released](const std::string&) -> Result<std::vector<std::string>> {
    entered.set_value();
    released.wait_for(30s);
    return Error("released");
  };
  JoiningThread interrupter([&, fut = entered.get_future()]() mutable {
    if (fut.wait_for(30s) == std::future_status::ready) ::kill(::getpid(), SIGINT);
  });
  Options options = optionsFor("measurement.example");
  options.output = (dir.path() / "r.json").string();
  std::ostringstream out, err;
  const auto start = MonoClock::now();
  const int status = runMeasurement(options, InputFile{}, out, err, seams);
  const auto took = MonoClock::now() - start;
  release->set_value();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), std::string(kResolveFailed) + "\n");
  EXPECT_LT(took, 4s) << "the interrupt, not the 5 s limit, must end the lookup";
  EXPECT_EQ(out.str().find("正在连接"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(options.output));
}

}  // namespace
}  // namespace vantor
