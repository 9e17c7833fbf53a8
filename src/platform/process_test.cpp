// The child-process runner, exercised with the helper child program on every system.
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/exec_lookup.h"
#include "platform/files.h"
#include "platform/signal.h"
#include "platform/timer.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::childHelperPath;
using ::testing::HasSubstr;

// How the helper ends when this process kills it, and when it writes to a pipe whose reader
// has gone: POSIX names the signal; on Windows the runner ends a killed child with status 1 and
// the helper exits with status 98 when a write fails.
#ifdef _WIN32
constexpr const char* kKilledChild = "exit status 1";
constexpr const char* kWroteToClosedPipe = "exit status 98";
#else
constexpr const char* kKilledChild = "signal 9";
constexpr const char* kWroteToClosedPipe = "signal 13";
#endif

// Collects what the child wrote on each stream.
struct Captured {
  std::mutex mu;  // guards out and err
  std::string out;
  std::string err;

  OutputSink sink(std::string Captured::*field) {
    return [this, field](std::string_view chunk) {
      std::lock_guard lock(mu);
      (this->*field).append(chunk);
      return SinkWrite{chunk.size(), Status()};
    };
  }
};

struct HelperRun {
  Status error;
  std::string out;
  std::string err;
};

HelperRun runHelper(std::vector<std::string> args, const ContextPtr& ctx = Context::background(),
                    std::vector<std::string> env = {"LANG=C"},
                    Nanos waitGrace = ProcessSpec().waitGrace) {
  Captured cap;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = std::move(args);
  spec.environment = std::move(env);
  spec.stdoutSink = cap.sink(&Captured::out);
  spec.stderrSink = cap.sink(&Captured::err);
  spec.waitGrace = waitGrace;
  HelperRun run;
  run.error = runProcess(ctx, spec);
  run.out = cap.out;
  run.err = cap.err;
  return run;
}

long long grandchildPid(const std::string& err) {
  const auto at = err.find("grandchild ");
  if (at == std::string::npos) return -1;
  return std::stoll(err.substr(at + 11));
}

TEST(Process, CopiesEachStreamToItsSinkAndSucceedsOnStatusZero) {
  const auto run = runHelper(
      {"--out", "one\n", "--err", "two\r\n", "--out", "three", "--exit", "0", "--out", "never"});
  EXPECT_TRUE(run.error.ok()) << run.error.error().message;
  EXPECT_EQ(run.out, "one\nthree");
  EXPECT_EQ(run.err, "two\r\n");
}

TEST(Process, ReportsHowTheChildEnded) {
  static const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{"--exit", "3"}, "exit status 3"},
      {{"--exit", "255"}, "exit status 255"},
#ifdef _WIN32
      // Exit codes are unsigned, and a killed process ends with the code its killer gave it.
      {{"--exit", "-1"}, "exit status 4294967295"},
      {{"--signal", "9"}, "exit status 137"},
#else
      {{"--signal", "9"}, "signal 9"},
      {{"--signal", "15"}, "signal 15"},
#endif
  };
  for (const auto& c : kCases) {
    const auto run = runHelper(c.args);
    ASSERT_FALSE(run.error.ok()) << c.want;
    EXPECT_EQ(run.error.error().message, c.want);
    EXPECT_EQ(run.error.error().kind, ErrorKind::other) << c.want;
  }
}

TEST(Process, RefusedProgramFilesAreStartFailures) {
  testing::TempDir dir;
  std::vector<std::string> paths = {(dir.path() / "missing.exe").string(), dir.path().string(), ""};
#ifdef _WIN32
  // A program's name and first bytes, but no program.
  paths.push_back(dir.write("garbage.exe", std::string("MZ\x01garbage\n", 11)).string());
#else
  paths.push_back(dir.write("plain", "#!/bin/sh\nexit 0\n").string());  // not executable
  paths.push_back(
      dir.write("garbage", std::string("\x7f\x01garbage\n", 10), testing::kExecutable).string());
#endif
  for (const auto& path : paths) {
    ProcessSpec spec;
    spec.program = path;
    const auto err = runProcess(Context::background(), spec);
    ASSERT_FALSE(err.ok()) << path;
    EXPECT_EQ(err.error().kind, ErrorKind::startFailed) << path;
  }
}

// Every argument survives the trip, however it mixes quotes, backslashes, white space and
// characters outside ASCII. The environment arrives in order; on Windows, Wine appends entries
// of its own after it.
TEST(Process, PassesArgumentsAndEnvironmentExactly) {
  const std::vector<std::string> env = {"A=1",
                                        "B=two words",
                                        "EMPTY=",
#ifndef _WIN32
                                        "NOEQUALS",
#endif
                                        "PROBE_TOKENS=kept",
                                        "CJK=测试",
                                        std::string(testing::kHelperActionsVariable) + "=--report",
                                        "A=again"};
  const auto run = runHelper({"-x", "", "with space", "tab\there", "q\"uote", "back\\slash\\",
                              "ends in \\", "\\\\\"", "测 试", "\"", "a b\\\\"},
                             Context::background(), env);
  ASSERT_TRUE(run.error.ok()) << run.error.error().message;
  EXPECT_THAT(run.out,
              HasSubstr(R"("args":["-x","","with space","tab\u0009here","q\"uote",)"
                        R"("back\\slash\\","ends in \\","\\\\\"","测 试","\"","a b\\\\"])"));
  std::string wantEnv = R"("env":["A=1","B=two words","EMPTY=",)";
#ifndef _WIN32
  wantEnv += R"("NOEQUALS",)";
#endif
  wantEnv += R"("PROBE_TOKENS=kept","CJK=测试","VANTOR_HELPER_ACTIONS=--report","A=again")";
#ifndef _WIN32
  wantEnv += "]";
#endif
  EXPECT_THAT(run.out, HasSubstr(wantEnv));
}

// A file this process holds open for any child to inherit stays out of the child, whose
// standard input is the null device.
TEST(Process, ChildInheritsOnlyItsStandardStreamsWithTheNullDeviceAsInput) {
  testing::TempDir dir;
  testing::InheritableFile leaked(dir.write("inheritable-marker", "x"));
  ASSERT_TRUE(leaked.isOpen());
  const auto run = runHelper({"--handle", leaked.number(), "--report"});
  ASSERT_TRUE(run.error.ok()) << run.error.error().message;
  EXPECT_EQ(run.err, "closed\n");
  EXPECT_THAT(run.out, HasSubstr(R"("fds":[0,1,2])"));
  EXPECT_THAT(run.out, HasSubstr(R"("stdin":"null-device")"));
}

TEST(Process, CopiesLargeOutputOnBothStreamsCompletely) {
  const auto run = runHelper({"--flood", "3000000", "--flood-err", "1500001"});
  ASSERT_TRUE(run.error.ok()) << run.error.error().message;
  EXPECT_EQ(run.out, std::string(3000000, 'x'));
  EXPECT_EQ(run.err, std::string(1500001, 'y'));
}

// The context ends once the child has shown that it runs, however slowly it starts.
TEST(Process, ContextEndKillsTheChild) {
  auto ctx = Context::withCancel(Context::background());
  std::string out;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = {"--out", "started", "--hang"};
  spec.stdoutSink = [&](std::string_view chunk) {
    out.append(chunk);
    ctx->cancel();
    return SinkWrite{chunk.size(), Status()};
  };
  const auto start = monoNow();
  const auto err = runProcess(ctx, spec);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, kKilledChild);
  EXPECT_EQ(out, "started");
  EXPECT_LT(monoNow() - start, 30s);
}

TEST(Process, EndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const auto run = runHelper({"--out", "ran"}, ctx);
  ASSERT_FALSE(run.error.ok());
  EXPECT_EQ(run.error.error().message, kContextCanceled);
  EXPECT_EQ(run.out, "");
}

// A grandchild that keeps the output open cannot keep the run waiting longer than the grace,
// and dies with the child's process group (on Windows, its job). Timed on a clock that moves by
// hand once everything has been read, then once on the real clock with a short grace.
TEST(Process, GraceBoundsOutputHeldByAGrandchild) {
  const std::vector<std::string> args = {"--grandchild", "--out", "done", "--exit", "0"};
  constexpr const char* kStillOpen = "output streams still open after the child ended";
  Captured cap;
  Signal allRead;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = args;
  const auto sink = [&](std::string Captured::*field) {
    return [&, field](std::string_view chunk) {
      std::lock_guard lock(cap.mu);
      (cap.*field).append(chunk);
      if (cap.out == "done" && cap.err.ends_with('\n')) allRead.raise();
      return SinkWrite{chunk.size(), Status()};
    };
  };
  spec.stdoutSink = sink(&Captured::out);
  spec.stderrSink = sink(&Captured::err);
  ManualClock clock;
  auto running =
      std::async(std::launch::async, [&] { return runProcess(Context::background(clock), spec); });
  allRead.wait();
  clock.awaitPending(1);  // the child has exited and the grace begun
  clock.advance(spec.waitGrace - 1ns);
  EXPECT_EQ(clock.pending(), 1u) << "cut off before the grace";
  clock.advance(1ns);
  const Status err = running.get();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, kStillOpen);
  const long long pid = grandchildPid(cap.err);
  ASSERT_GT(pid, 0) << cap.err;
  EXPECT_TRUE(testing::processEnds(pid, 20s));

  const auto real = runHelper(args, Context::background(), {"LANG=C"}, 20ms);
  ASSERT_FALSE(real.error.ok());
  EXPECT_EQ(real.error.error().message, kStillOpen);
}

// The context ends once the grandchild is known to run.
TEST(Process, CancellationKillsGrandchildrenToo) {
  auto ctx = Context::withCancel(Context::background());
  std::string err;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = {"--grandchild", "--hang"};
  spec.stderrSink = [&](std::string_view chunk) {
    err.append(chunk);
    if (err.find('\n') != std::string::npos) ctx->cancel();
    return SinkWrite{chunk.size(), Status()};
  };
  const auto runErr = runProcess(ctx, spec);
  ASSERT_FALSE(runErr.ok());
  EXPECT_EQ(runErr.error().message, kKilledChild);
  const long long pid = grandchildPid(err);
  ASSERT_GT(pid, 0) << err;
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

// A sink error stops its copier, which closes the pipe: the writer is not left blocked.
TEST(Process, SinkErrorStopsCopyingAndClosesThePipe) {
  std::atomic<int> calls = 0;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = {"--flood", "50000000"};
  spec.stdoutSink = [&](std::string_view chunk) {
    ++calls;
    return SinkWrite{chunk.size() / 2, Error("full")};
  };
  const auto err = runProcess(Context::background(), spec);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message,
            kWroteToClosedPipe);  // the child's next write meets the closed pipe
  EXPECT_EQ(calls, 1);

  spec.arguments = {"--out", "some", "--exit", "0"};
  calls = 0;
  const auto sinkErr = runProcess(Context::background(), spec);
  ASSERT_FALSE(sinkErr.ok());
  EXPECT_EQ(sinkErr.error().message, "full");
}

// A program finds itself, so that it can find the programs installed beside it.
TEST(Process, CurrentExecutableIsThisProgram) {
  auto self = currentExecutable();
  ASSERT_TRUE(self.ok()) << self.error().message;
  EXPECT_THAT(*self, ::testing::HasSubstr("platform_tests"));
  EXPECT_TRUE(findExecutable(*self).ok()) << *self;
  EXPECT_EQ(parentDirectory(*self), parentDirectory(*findExecutable(*self)));
}

}  // namespace
}  // namespace vantor
