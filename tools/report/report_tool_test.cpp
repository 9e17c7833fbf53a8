// The vantor-report command line on real files: several files with damaged ones among them,
// JSON output, the picture written once, usage errors, and reports left unchanged.
#include "report_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/env.h"
#include "test_support.h"

namespace vantor::report {
namespace {

using testing::fixturePath;
using testing::readFixture;

struct Run {
  int status = 0;
  std::string out;
  std::string err;
};

Run run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Run r;
  r.status = runReportTool(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::string fixture(const char* name) { return fixturePath(name).string(); }

// A fresh empty folder of this test's own.
std::filesystem::path scratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("reporttool-" + std::string(info->name()) + "-" + std::to_string(processId()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Each damaged file gets its message and the good ones are still analysed, with the
// comparison table; the status says that not every file was analysed.
TEST(ReportTool, DamagedFilesAmongGoodOnes) {
  const std::string missing = fixture("no-such-report.json");
  const auto r = run({fixture("bottleneck-upload.json"), fixture("not-json.json"),
                      fixture("failed-run.json"), missing, fixture("loopback-upload.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fixture("not-json.json") + ": not a JSON document\n" +
                       fixture("failed-run.json") +
                       ": the run did not complete (status \"failed\"): iperf3 测试失败：unable "
                       "to connect to server: Connection refused\n" +
                       missing + ": cannot read it: No such file or directory\n");
  EXPECT_TRUE(r.out.starts_with(fixture("bottleneck-upload.json") + "\n  run       chongqing"));
  EXPECT_NE(r.out.find("\n" + fixture("loopback-upload.json") + "\n  run       chongqing"),
            std::string::npos);
  EXPECT_NE(r.out.find("\ntime (UTC)"), std::string::npos);
  EXPECT_NE(r.out.find("  " + fixture("loopback-upload.json") + "\n"), std::string::npos);
}

TEST(ReportTool, EveryFileAnalysed) {
  const auto one = run({fixture("bottleneck-download.json")});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.out.find("time (UTC)"), std::string::npos);  // no table for one run

  const auto two =
      run({fixture("bottleneck-download.json"), fixture("loopback-slow-download.json")});
  EXPECT_EQ(two.status, 0);
  EXPECT_NE(two.out.find("warning: above 5 %, the probes themselves load the link"),
            std::string::npos);
  EXPECT_NE(two.out.find("time (UTC)"), std::string::npos);
}

TEST(ReportTool, JsonForScripts) {
  const auto r = run({"--json", fixture("loopback-upload.json"), fixture("not-json.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fixture("not-json.json") + ": not a JSON document\n");
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["reports"].size(), 2u);
  EXPECT_EQ(doc["reports"][0]["confidence"], "normal");
  EXPECT_EQ(doc["reports"][1]["error"], "not a JSON document");

  EXPECT_EQ(run({fixture("loopback-upload.json"), "--json"}).status, 0);
}

// The picture goes to a new file; an existing file, a report above all, is never replaced.
TEST(ReportTool, PictureWrittenOnlyToANewFile) {
  const auto dir = scratchDir();
  const std::string svg = (dir / "run.svg").string();
  const auto r = run({"--svg", svg, fixture("bottleneck-download.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string written;
  {
    std::ifstream in(svg, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(written.starts_with("<svg ")) << written.substr(0, 40);

  // The reason is the system's own text ("File exists" here, "The file exists." on Windows).
  const auto again = run({"--svg", svg, fixture("bottleneck-download.json")});
  EXPECT_EQ(again.status, 1);
  const std::string prefix = "vantor-report: cannot write the picture: open " + svg + ": ";
  EXPECT_TRUE(again.err.starts_with(prefix)) << again.err;
  EXPECT_NE(again.err.find("exists", prefix.size()), std::string::npos) << again.err;

  const std::string before = readFixture("loopback-upload.json");
  const auto ontoReport =
      run({"--svg", fixture("loopback-upload.json"), fixture("bottleneck-download.json")});
  EXPECT_EQ(ontoReport.status, 1);
  EXPECT_EQ(readFixture("loopback-upload.json"), before);

  const std::string none = (dir / "none.svg").string();
  const auto damaged = run({"--svg", none, fixture("failed-run.json")});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_FALSE(std::filesystem::exists(none));
  std::filesystem::remove_all(dir);
}

TEST(ReportTool, CommandLineErrors) {
  static const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{}, "vantor-report: no report file given\n"},
      {{"--json"}, "vantor-report: no report file given\n"},
      {{"--svg"}, "vantor-report: --svg needs an output file\n"},
      {{"--csv", "a.json"}, "vantor-report: unknown option --csv\n"},
      {{"--svg", "out.svg", "a.json", "b.json"},
       "vantor-report: --svg draws exactly one report and cannot be used with --json\n"},
      {{"--svg", "out.svg", "--json", "a.json"},
       "vantor-report: --svg draws exactly one report and cannot be used with --json\n"},
  };
  for (const auto& c : kCases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.want;
    EXPECT_TRUE(r.err.starts_with(c.want + "usage: vantor-report")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vantor-report"));
}

// After "--" a name that starts with a dash is a file.
TEST(ReportTool, DashedFileNamesAfterTheEndOfOptions) {
  const auto r = run({"--", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--json: cannot read it: No such file or directory\n");
}

}  // namespace
}  // namespace vantor::report
