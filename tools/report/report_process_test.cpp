// The real vantor-report program: its output reaches the pipes and its status the parent.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/process.h"
#include "test_support.h"

namespace vantor::report {
namespace {

// Starts the built program as a child process and checks its two output streams and exit status.
// runProgram collects both streams through sinks into a ProgramRun, and the test compares a good
// run, a run with a damaged file and one without arguments.
struct ProgramRun {
  Status outcome;
  std::string out;
  std::string err;
};

ProgramRun runProgram(const std::vector<std::string>& args) {
  ProgramRun run;
  std::mutex lock;  // guards run.out and run.err, written by the two copier threads
  auto sink = [&](std::string& into) {
    // Holds references to lock and to a string inside run, so the sinks may be called only while
    // runProgram is active.
    return [&lock, &into](std::string_view chunk) {
      std::lock_guard hold(lock);
      into.append(chunk);
      return SinkWrite{chunk.size(), Status()};
    };
  };
  ProcessSpec spec;
  spec.program = VANTOR_REPORT_PROGRAM;
  spec.arguments = args;
  spec.environment = environmentList();
  spec.stdoutSink = sink(run.out);
  spec.stderrSink = sink(run.err);
  // Bounds a hanging child to 60 seconds.
  auto context = Context::withTimeout(Context::background(), std::chrono::seconds(60));
  run.outcome = runProcess(context, spec);
  return run;
}

TEST(ReportProcess, StatusAndStreams) {
  const std::string good = testing::fixturePath("bottleneck-upload.json").string();
  const std::string bad = testing::fixturePath("not-json.json").string();

  auto ok = runProgram({good});
  EXPECT_TRUE(ok.outcome.ok()) << ok.outcome.error().message;
  EXPECT_TRUE(ok.out.starts_with(good + "\n  结论： 10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）"));
  EXPECT_TRUE(
      ok.out.ends_with("    9.00-10.00       9.99       7.70    23.0    0.365     3      "
                       "195.60    195.63\n"))
      << ok.out;
  EXPECT_EQ(ok.err, "");

  auto mixed = runProgram({bad, good});
  ASSERT_FALSE(mixed.outcome.ok());
  // A nonzero exit arrives as a failed Status, with the code in its message.
  EXPECT_EQ(mixed.outcome.error().message, "exit status 1");
  EXPECT_EQ(mixed.err, bad + "： 不是 JSON 文档\n");
  // The damaged file leaves standard output untouched: with one report analysed there is no table
  // either.
  EXPECT_EQ(mixed.out, ok.out);

  auto usage = runProgram({});
  ASSERT_FALSE(usage.outcome.ok());
  EXPECT_EQ(usage.outcome.error().message, "exit status 2");
}

}  // namespace
}  // namespace vantor::report
