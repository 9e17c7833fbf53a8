// The child-process runner on POSIX systems: sockets are kept out of the child as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/timer.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// A socket of this process that is not marked close-on-exec stays out of the child too.
TEST(Process, ChildInheritsNoSocket) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  std::string out;
  ProcessSpec spec;
  spec.program = testing::childHelperPath();
  spec.arguments = {"--report"};
  spec.stdoutSink = [&](std::string_view chunk) {
    out.append(chunk);
    return SinkWrite{chunk.size(), Status()};
  };
  const auto err = runProcess(Context::background(), spec);
  ::close(sock);
  ASSERT_TRUE(err.ok()) << err.error().message;
  EXPECT_THAT(out, ::testing::HasSubstr(R"("fds":[0,1,2])"));
}

// A child that stops is still running: it is neither killed nor taken for ended, and once
// continued it finishes as usual. (Some systems report a stop to a wait for the end.)
TEST(Process, StoppedChildIsNotTakenForAnEndedOne) {
  std::mutex mu;
  std::string out;
  ProcessSpec spec;
  spec.program = testing::childHelperPath();
  spec.arguments = {"--stop", "--out", "after"};
  spec.stdoutSink = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
    return SinkWrite{chunk.size(), Status()};
  };
  ManualClock clock;  // the grace passes only when the test moves it
  auto run =
      std::async(std::launch::async, [&] { return runProcess(Context::background(clock), spec); });
  pid_t pid = 0;
  for (int i = 0; i < 3000 && pid == 0; ++i) {
    {
      std::lock_guard lock(mu);
      if (const auto end = out.find('\n'); end != std::string::npos) {
        pid = static_cast<pid_t>(std::stol(out.substr(0, end)));
      }
    }
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0) << "no process id from the child";
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
  // A runner that took the stop for an exit starts the wait grace at once (and looks again every
  // 50 ms); moving the clock past that grace would kill the child.
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(clock.pending(), 0u) << "the stop was taken for the end";
  clock.advance(1h);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const Status err = run.get();
  EXPECT_TRUE(err.ok()) << err.error().message;
  std::lock_guard lock(mu);
  EXPECT_EQ(out, std::to_string(pid) + "\nafter");
}

// With an interrupt grace, an ended context sends SIGINT first: a child that handles it ends in
// its own way, one that ignores it is killed once the grace has passed on the context's clock.
TEST(Process, InterruptComesBeforeTheKill) {
  static const struct {
    const char* trap;
    bool ignores;
    const char* want;
    const char* output;
  } kCases[] = {
      {"trap 'echo stopped; exit 3' INT", false, "exit status 3", "ready\nstopped\n"},
      {"trap '' INT", true, "signal 9", "ready\n"},
  };
  constexpr auto kGrace = 300ms;
  for (const auto& c : kCases) {
    ManualClock clock;
    const ContextPtr ctx = Context::withCancel(Context::background(clock));
    std::mutex mu;  // guards out
    std::string out;
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", std::string(c.trap) + "; echo ready; while :; do sleep 0.05; done"};
    spec.interruptGrace = kGrace;
    spec.stdoutSink = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      out.append(chunk);
      if (out.find("ready\n") != std::string::npos) ctx->cancel();
      return SinkWrite{chunk.size(), Status()};
    };
    auto run = std::async(std::launch::async, [&] { return runProcess(ctx, spec); });
    // A child that handles the interrupt ends while the clock stands still; one that ignores it
    // holds out until the grace has passed in full.
    if (c.ignores) {
      clock.awaitPending(1);  // interrupted, and the grace begun
      clock.advance(kGrace - 1ns);
      EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << c.trap << ": killed early";
      clock.advance(1ns);
    }
    const auto err = run.get();
    ASSERT_FALSE(err.ok()) << c.trap;
    EXPECT_EQ(err.error().message, c.want) << c.trap;
    EXPECT_EQ(out, c.output) << c.trap;
  }
}

}  // namespace
}  // namespace vantor
