// The child-process runner, exercised with the helper child program.
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::childHelperPath;
using ::testing::HasSubstr;

// Collects what the child wrote on each stream.
struct Captured {
  std::mutex mu;  // guards out and err
  std::string out;
  std::string err;

  OutputSink sink(std::string Captured::*field) {
    return [this, field](std::string_view chunk) {
      std::lock_guard lock(mu);
      (this->*field).append(chunk);
      return SinkWrite{chunk.size(), std::nullopt};
    };
  }
};

struct Run {
  MaybeError error;
  std::string out;
  std::string err;
  Nanos took{};
};

Run runHelper(std::vector<std::string> args, const ContextPtr& ctx = Context::background(),
              std::vector<std::string> env = {"LANG=C"}) {
  Captured cap;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = std::move(args);
  spec.environment = std::move(env);
  spec.stdoutSink = cap.sink(&Captured::out);
  spec.stderrSink = cap.sink(&Captured::err);
  const auto start = monoNow();
  Run run;
  run.error = runProcess(ctx, spec);
  run.took = monoNow() - start;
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
  EXPECT_FALSE(run.error) << run.error->message;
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
      {{"--signal", "9"}, "signal 9"},
      {{"--signal", "15"}, "signal 15"},
  };
  for (const auto& c : kCases) {
    const auto run = runHelper(c.args);
    ASSERT_TRUE(run.error) << c.want;
    EXPECT_EQ(run.error->message, c.want);
    EXPECT_EQ(run.error->kind, ErrorKind::other) << c.want;
  }
}

TEST(Process, RefusedProgramFilesAreStartFailures) {
  testing::TempDir dir;
  const auto noExec = dir.write("plain", "#!/bin/sh\nexit 0\n");
  const auto garbage =
      dir.write("garbage", std::string("\x7f\x01garbage\n", 10), testing::kExecutable);
  const std::string kPaths[] = {(dir.path() / "missing").string(), dir.path().string(),
                                noExec.string(), garbage.string(), ""};
  for (const auto& path : kPaths) {
    ProcessSpec spec;
    spec.program = path;
    const auto err = runProcess(Context::background(), spec);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->kind, ErrorKind::startFailed) << path;
  }
}

TEST(Process, PassesArgumentsAndEnvironmentExactly) {
  const std::vector<std::string> env = {
      "A=1",      "B=two words",       "EMPTY=",
      "NOEQUALS", "PROBE_TOKENS=kept", std::string(testing::kHelperActionsVariable) + "=--report",
      "A=again"};
  const auto run = runHelper({"-x", "", "with space", "tab\there"}, Context::background(), env);
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_THAT(run.out, HasSubstr(R"("args":["-x","","with space","tab\u0009here"])"));
  EXPECT_THAT(run.out, HasSubstr(R"("env":["A=1","B=two words","EMPTY=","NOEQUALS",)"
                                 R"("PROBE_TOKENS=kept","VANTOR_HELPER_ACTIONS=--report",)"
                                 R"("A=again"])"));
}

// Descriptors of this process that are not marked close-on-exec still stay out of the child.
TEST(Process, ChildInheritsOnlyItsStandardStreamsWithTheNullDeviceAsInput) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  const auto run = runHelper({"--report"});
  ::close(file);
  ::close(sock);
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_THAT(run.out, HasSubstr(R"("fds":[0,1,2])"));
  EXPECT_THAT(run.out, HasSubstr(R"("stdin":"null-device")"));
}

TEST(Process, CopiesLargeOutputOnBothStreamsCompletely) {
  const auto run = runHelper({"--flood", "3000000", "--flood-err", "1500001"});
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_EQ(run.out, std::string(3000000, 'x'));
  EXPECT_EQ(run.err, std::string(1500001, 'y'));
}

TEST(Process, ContextEndKillsTheChild) {
  // Long enough for a child built with a sanitizer to start on a busy machine and print.
  auto ctx = Context::withTimeout(Context::background(), 2s);
  const auto run = runHelper({"--out", "started", "--hang"}, ctx);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "signal 9");
  EXPECT_EQ(run.out, "started");
  EXPECT_LT(run.took, 20s);
}

TEST(Process, EndedContextStartsNothing) {
  testing::TempDir dir;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const auto run = runHelper({"--out", "ran"}, ctx);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, kContextCanceled);
  EXPECT_EQ(run.out, "");
}

// A grandchild that keeps the output open cannot keep the run waiting, and dies with the group.
TEST(Process, GraceBoundsOutputHeldByAGrandchild) {
  const auto run = runHelper({"--grandchild", "--out", "done", "--exit", "0"});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "output streams still open after the child ended");
  EXPECT_EQ(run.out, "done");
  EXPECT_LT(run.took, 20s);
  const long long pid = grandchildPid(run.err);
  ASSERT_GT(pid, 0) << run.err;
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

TEST(Process, CancellationKillsGrandchildrenToo) {
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  const auto run = runHelper({"--grandchild", "--hang"}, ctx);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "signal 9");
  const long long pid = grandchildPid(run.err);
  ASSERT_GT(pid, 0) << run.err;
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
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "signal 13");  // the child's next write meets the closed pipe
  EXPECT_EQ(calls, 1);

  spec.arguments = {"--out", "some", "--exit", "0"};
  calls = 0;
  const auto sinkErr = runProcess(Context::background(), spec);
  ASSERT_TRUE(sinkErr);
  EXPECT_EQ(sinkErr->message, "full");
}

}  // namespace
}  // namespace vantor
