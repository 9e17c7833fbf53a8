// The child-process runner on Windows, exercised with the Windows build of the helper child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::childHelperPath;
using ::testing::HasSubstr;

// Gathers both output streams of one run. The two copiers call their sinks from separate threads,
// so one mutex covers both strings.
struct Captured {
  std::mutex mu;  // guards out and err
  std::string out;
  std::string err;

  // The member pointer picks which string the sink fills, so one function serves both streams. The
  // returned sink keeps this, so the object must stay in place until runProcess returns.
  OutputSink sink(std::string Captured::*field) {
    return [this, field](std::string_view chunk) {
      std::lock_guard lock(mu);
      (this->*field).append(chunk);
      // The full chunk size has to be reported as stored: passToSink turns anything else into a
      // "short write" error, which stops the copier.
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

// Runs the helper child to its end and returns its result with everything it wrote. An empty error
// means exit status 0 and output copied to the end.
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
  // Read without the mutex: runProcess joins both copiers before it returns, or returns early
  // without having started them.
  run.out = cap.out;
  run.err = cap.err;
  return run;
}

// Takes the number after the marker, whose length is 11: "grandchild 4321\n" gives 4321, as stoll
// stops at the line end. Without the marker the result is -1, which callers reject by asserting a
// pid above 0.
long long grandchildPid(const std::string& err) {
  const auto at = err.find("grandchild ");
  if (at == std::string::npos) return -1;
  return std::stoll(err.substr(at + 11));
}

// The "\n" and "\r\n" endings must both arrive untranslated, and nothing after the exit action may
// appear.
TEST(WindowsProcess, CopiesEachStreamToItsSinkByteForByte) {
  const auto run = runHelper(
      {"--out", "one\n", "--err", "two\r\n", "--out", "three", "--exit", "0", "--out", "never"});
  EXPECT_FALSE(run.error) << run.error->message;
  EXPECT_EQ(run.out, "one\nthree");
  EXPECT_EQ(run.err, "two\r\n");
}

// The exit code is an unsigned 32-bit DWORD, so -1 comes back as 4294967295.
TEST(WindowsProcess, ReportsTheExitStatus) {
  static const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{"--exit", "3"}, "exit status 3"},
      {{"--exit", "255"}, "exit status 255"},
      {{"--exit", "-1"}, "exit status 4294967295"},
      {{"--signal", "9"}, "exit status 137"},
  };
  for (const auto& c : kCases) {
    const auto run = runHelper(c.args);
    ASSERT_TRUE(run.error) << c.want;
    EXPECT_EQ(run.error->message, c.want);
    EXPECT_EQ(run.error->kind, ErrorKind::other) << c.want;
  }
}

// The empty path is refused by runProcess before it opens a pipe; the other three get as far as
// CreateProcessW and fail there. Both routes must give the same error kind.
TEST(WindowsProcess, RefusedProgramFilesAreStartFailures) {
  testing::TempDir dir;
  const auto garbage = dir.write("garbage.exe", std::string("MZ\x01garbage\n", 11));
  const std::string kPaths[] = {(dir.path() / "missing.exe").string(), dir.path().string(),
                                garbage.string(), ""};
  for (const auto& path : kPaths) {
    ProcessSpec spec;
    spec.program = path;
    const auto err = runProcess(Context::background(), spec);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->kind, ErrorKind::startFailed) << path;
  }
}

// Every argument survives the command line's quoting, however it mixes quotes, backslashes,
// white space and characters outside ASCII. The environment arrives in order; Wine appends
// entries of its own after it.
TEST(WindowsProcess, PassesArgumentsAndEnvironmentExactly) {
  // The arguments under test hold no helper action, so the report is requested through the
  // environment. A appears twice because environmentBlock must neither drop nor reorder
  // duplicates.
  const std::vector<std::string> env = {
      "A=1",      "B=two words",
      "EMPTY=",   "PROBE_TOKENS=kept",
      "CJK=测试", std::string(testing::kHelperActionsVariable) + "=--report",
      "A=again"};
  // Two cases of the quoting: the argument ending in a backslash has spaces, so it is wrapped in
  // quotes and that backslash doubled; two backslashes and a quote need no wrapping, but become
  // five backslashes and a quote.
  const auto run = runHelper({"-x", "", "with space", "tab\there", "q\"uote", "back\\slash\\",
                              "ends in \\", "\\\\\"", "测 试", "\"", "a b\\\\"},
                             Context::background(), env);
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_THAT(run.out,
              HasSubstr(R"("args":["-x","","with space","tab\u0009here","q\"uote",)"
                        R"("back\\slash\\","ends in \\","\\\\\"","测 试","\"","a b\\\\"])"));
  // The expected text stops before the list's closing bracket, which leaves room for appended
  // entries; the argument list above includes its bracket, so an extra argument would fail.
  EXPECT_THAT(run.out, HasSubstr(R"("env":["A=1","B=two words","EMPTY=","PROBE_TOKENS=kept",)"
                                 R"("CJK=测试","VANTOR_HELPER_ACTIONS=--report","A=again")"));
}

// An inheritable handle of this process still stays out of the child, whose standard input is
// the null device.
TEST(WindowsProcess, ChildInheritsOnlyItsStandardHandles) {
  testing::TempDir dir;
  const auto marker = dir.write("inheritable-marker", "x");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = ::CreateFileW(marker.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // An inherited handle keeps its numeric value in the child, so the helper can probe this very
  // number. CreateProcessW is called with inheritance on; the explicit handle list is what keeps
  // the file out.
  const auto run =
      runHelper({"--handle", std::to_string(reinterpret_cast<std::intptr_t>(file)), "--report"});
  ::CloseHandle(file);
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_EQ(run.err, "closed\n");
  EXPECT_THAT(run.out, HasSubstr(R"("fds":[0,1,2])"));
  EXPECT_THAT(run.out, HasSubstr(R"("stdin":"null-device")"));
}

// Both sizes far exceed the 64 KiB pipe buffer, so the child would block if either stream were
// left undrained. Neither is a multiple of the 32 KiB read size.
TEST(WindowsProcess, CopiesLargeOutputOnBothStreamsCompletely) {
  const auto run = runHelper({"--flood", "3000000", "--flood-err", "1500001"});
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_EQ(run.out, std::string(3000000, 'x'));
  EXPECT_EQ(run.err, std::string(1500001, 'y'));
}

// The context ends once the child has shown that it runs, however slowly it starts.
TEST(WindowsProcess, ContextEndKillsTheChild) {
  auto ctx = Context::withCancel(Context::background());
  std::string out;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = {"--out", "started", "--hang"};
  spec.stdoutSink = [&](std::string_view chunk) {
    out.append(chunk);
    // Runs on the copier's thread. passToSink is called without the state's lock, so the context's
    // subscriber can take it.
    ctx->cancel();
    return SinkWrite{chunk.size(), std::nullopt};
  };
  const auto start = monoNow();
  const auto err = runProcess(ctx, spec);
  ASSERT_TRUE(err);
  // The code killAll ends the child with; a nonzero exit status is reported rather than the
  // context's error.
  EXPECT_EQ(err->message, "exit status 1");
  EXPECT_EQ(out, "started");
  EXPECT_LT(monoNow() - start, 30s);
}

TEST(WindowsProcess, EndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const auto run = runHelper({"--out", "ran"}, ctx);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, kContextCanceled);
  EXPECT_EQ(run.out, "");
}

// A grandchild that keeps the output open cannot keep the run waiting, and dies with the job.
TEST(WindowsProcess, GraceBoundsOutputHeldByAGrandchild) {
  // Exit status 0 matters here: any other status would be returned before outputOutcome could
  // report the expired grace.
  const auto run = runHelper({"--grandchild", "--out", "done", "--exit", "0"});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "output streams still open after the child ended");
  EXPECT_EQ(run.out, "done");
  EXPECT_LT(run.took, 30s);
  const long long pid = grandchildPid(run.err);
  ASSERT_GT(pid, 0) << run.err;
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

TEST(WindowsProcess, CancellationKillsGrandchildrenToo) {
  auto ctx = Context::withCancel(Context::background());
  std::string err;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = {"--grandchild", "--hang"};
  spec.stderrSink = [&](std::string_view chunk) {
    err.append(chunk);
    // A chunk may end in the middle of the line, so the context ends only once the newline shows
    // that the pid is complete.
    if (err.find('\n') != std::string::npos) ctx->cancel();
    return SinkWrite{chunk.size(), std::nullopt};
  };
  ASSERT_TRUE(runProcess(ctx, spec));
  const long long pid = grandchildPid(err);
  ASSERT_GT(pid, 0) << err;
  EXPECT_TRUE(testing::processEnds(pid, 20s));
}

// A sink error stops its copier, which closes the pipe: the writer is not left blocked.
TEST(WindowsProcess, SinkErrorStopsCopyingAndClosesThePipe) {
  std::atomic<int> calls = 0;
  ProcessSpec spec;
  spec.program = childHelperPath();
  spec.arguments = {"--flood", "50000000"};
  spec.stdoutSink = [&](std::string_view chunk) {
    ++calls;
    // Half the chunk stored would by itself be a "short write", but passToSink looks at the sink's
    // own error first.
    return SinkWrite{chunk.size() / 2, Error("full")};
  };
  const auto err = runProcess(Context::background(), spec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "exit status 98");  // the helper's next write fails
  EXPECT_EQ(calls, 1);

  // These few bytes fit in the pipe's buffer and the child exits with 0, so no exit status hides
  // the sink's error this time.
  spec.arguments = {"--out", "some", "--exit", "0"};
  calls = 0;
  const auto sinkErr = runProcess(Context::background(), spec);
  ASSERT_TRUE(sinkErr);
  EXPECT_EQ(sinkErr->message, "full");
}

}  // namespace
}  // namespace vantor
