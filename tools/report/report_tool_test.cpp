// The vantor-report command line on real files: every kind of run, files that are not reports
// among them, folders and wildcards, JSON, pictures and pages written once, usage errors, and
// reports left unchanged.
#include "report_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/args.h"
#include "platform/env.h"
#include "render.h"
#include "report_files.h"
#include "test_support.h"
#include "text.h"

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

// Each file that is not a report gets its message and the reports are still explained, the
// failed run among them, with the table of runs; the status says that not every file was a
// report.
TEST(ReportTool, DamagedFilesAmongGoodOnes) {
  const std::string missing = fixture("no-such-report.json");
  const auto r = run({fixture("bottleneck-upload.json"), fixture("not-json.json"),
                      fixture("failed-run.json"), missing, fixture("loopback-upload.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fixture("not-json.json") + "： 不是 JSON 文档\n" + missing +
                       "： 无法读取：No such file or directory\n");
  EXPECT_TRUE(r.out.starts_with(fixture("bottleneck-upload.json") + "\n  结论： 10 Mbps 上传"));
  EXPECT_NE(
      r.out.find("\n" + fixture("failed-run.json") + "\n  结论： iperf3 测试失败，无法评级。"),
      std::string::npos);
  EXPECT_NE(r.out.find("\n" + fixture("loopback-upload.json") + "\n  结论： 5 Mbps 上传"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n时间（UTC）"), std::string::npos);
  EXPECT_NE(r.out.find("  " + fixture("loopback-upload.json") + "\n"), std::string::npos);
}

// Every kind of run is explained and counts as a report: status 0.
TEST(ReportTool, EveryKindOfRunIsExplained) {
  const auto one = run({fixture("bottleneck-download.json")});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.out.find("时间（UTC）"), std::string::npos);  // no table for one run

  const auto all = run({fixture("cancelled-connecting.json"), fixture("cancelled-idle.json"),
                        fixture("cancelled-load.json"), fixture("no-probe-session.json"),
                        fixture("failed-run.json"), fixture("loopback-slow-download.json")});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_NE(all.out.find("超过 5 %，探针本身会给链路加负载"), std::string::npos);
  EXPECT_NE(all.out.find("时间（UTC）"), std::string::npos);
  for (const char* state : {"连接时取消", "基线时取消", "负载中取消", "iperf3 失败", "完成"}) {
    EXPECT_NE(all.out.find(state), std::string::npos) << state;
  }
}

TEST(ReportTool, JsonForScripts) {
  const auto r = run({"--json", fixture("loopback-upload.json"), fixture("not-json.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fixture("not-json.json") + "： 不是 JSON 文档\n");
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["reports"].size(), 2u);
  EXPECT_EQ(doc["reports"][0]["confidence"], "normal");
  EXPECT_EQ(doc["reports"][0]["grade"], "A+");
  EXPECT_EQ(doc["reports"][1]["error"], "不是 JSON 文档");

  const auto english = run({fixture("loopback-upload.json"), "--json", "--lang", "en"});
  EXPECT_EQ(english.status, 0);
  EXPECT_EQ(nlohmann::json::parse(english.out)["reports"][0]["verdict"],
            "5 Mbps upload: received 5.0 Mbps (0 % lost); under load the RTT did not rise "
            "(-0.0 ms); grade A+ (delay and loss both A+): almost no queueing, almost no loss.");
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pictures and pages go to new files; an existing file, a report above all, is never replaced.
TEST(ReportTool, PicturesAndPagesWrittenOnlyToNewFiles) {
  const auto dir = scratchDir();
  const std::string svg = (dir / "run.svg").string();
  const auto r = run({"--svg", svg, fixture("bottleneck-download.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(readText(svg).starts_with("<svg ")) << readText(svg).substr(0, 40);
  EXPECT_NE(readText(svg).find("class=\"load\""), std::string::npos);

  // The reason is the system's own text ("File exists" here, "The file exists." on Windows).
  const auto again = run({"--svg", svg, fixture("bottleneck-download.json")});
  EXPECT_EQ(again.status, 1);
  const std::string prefix = "vantor-report: 无法写入图片： open " + svg + ": ";
  EXPECT_TRUE(again.err.starts_with(prefix)) << again.err;
  EXPECT_NE(again.err.find("exists", prefix.size()), std::string::npos) << again.err;

  const std::string before = readFixture("loopback-upload.json");
  const auto ontoReport =
      run({"--html", fixture("loopback-upload.json"), "--svg", fixture("bottleneck-upload.json"),
           fixture("bottleneck-download.json")});
  EXPECT_EQ(ontoReport.status, 1);
  EXPECT_EQ(readFixture("loopback-upload.json"), before);

  // Several runs make one picture of them all; a page takes every file given.
  const std::string many = (dir / "many.svg").string();
  const std::string page = (dir / "many.html").string();
  const auto both = run({"--svg", many, "--html", page, fixture("bottleneck-upload.json"),
                         fixture("loopback-upload.json"), fixture("not-json.json")});
  EXPECT_EQ(both.status, 1);  // one file was not a report
  EXPECT_EQ(both.err, fixture("not-json.json") + "： 不是 JSON 文档\n");
  EXPECT_NE(readText(many).find("class=\"delay-over-time\""), std::string::npos);
  EXPECT_TRUE(readText(page).starts_with("<!DOCTYPE html>"));
  EXPECT_NE(readText(page).find(xmlEscape(fixture("not-json.json")) + "： 不是 JSON 文档"),
            std::string::npos);

  const std::string none = (dir / "none.svg").string();
  const auto damaged = run({"--svg", none, fixture("not-json.json")});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_FALSE(std::filesystem::exists(none));
  std::filesystem::remove_all(dir);
}

// A folder stands for its .json files; many runs are listed in time order, then spread per
// role and rate.
TEST(ReportTool, ManyRunsFromAFolder) {
  const auto r = run({fixture("sweep")});
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t table = r.out.find("\n时间（UTC）");
  ASSERT_NE(table, std::string::npos);
  const size_t spread = r.out.find("\n角色", table);
  ASSERT_NE(spread, std::string::npos);
  // Run files are named in the order they were made: the table lists them in that order.
  size_t at = table;
  for (int n = 1; n <= 17; ++n) {
    const std::string name = format("run%02d-", n);
    const size_t next = r.out.find(name, at);
    ASSERT_NE(next, std::string::npos) << name;
    EXPECT_LT(next, spread) << name;
    at = next;
  }
  // Three uploads at 6 Mbps, each with no more than the link's own delay; the one whose sender
  // stalled lost 9.5 % of its datagrams and is graded D on that loss.
  std::istringstream lines(r.out.substr(spread + 1));
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string role, rate, count, grades, moreGrades;
    fields >> role >> rate >> count >> grades >> moreGrades;
    if (role == "chongqing" && rate == "6") {
      found = true;
      EXPECT_EQ(count, "3") << line;
      EXPECT_EQ(grades + " " + moreGrades, "A+×2 D×1") << line;
    }
  }
  EXPECT_TRUE(found) << r.out.substr(spread);

  const std::string empty = scratchDir().string();
  const auto none = run({empty});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, empty + "： 文件夹中没有 .json 文件\n");
}

// Where the shell leaves wildcards to the program, * and ? in the last part of a name match the
// files of its folder; elsewhere the name is a file name as it stands.
TEST(ReportTool, Wildcards) {
  static const struct {
    const char* pattern;
    const char* name;
    bool match;
  } kCases[] = {
      {"*.json", "a.json", true},
      {"*.json", "a.json.txt", false},
      {"*.JSON", "a.json", true},
      {"run0?-*", "run01-x", true},
      {"run0?-*", "run10-x", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc d", false},
      {"?", "", false},
      {"报告*.json", "报告1.json", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }

  const std::string folder = fixture("sweep");
  const auto named = namedReportFiles(
      {folder + "/run0?-japan-mac-*.json", folder + "/x*.json", fixture("loopback-upload.json")},
      true, Language::kChinese);
  EXPECT_EQ(named.files, (std::vector<std::string>{folder + "/run08-japan-mac-6M.json",
                                                   folder + "/run09-japan-mac-10M.json",
                                                   fixture("loopback-upload.json")}));
  ASSERT_EQ(named.errors.size(), 1u);
  EXPECT_EQ(named.errors[0].first, folder + "/x*.json");
  EXPECT_EQ(named.errors[0].second, "没有与之匹配的文件");

  const auto literal = namedReportFiles({folder + "/run0?-*.json"}, false, Language::kChinese);
  EXPECT_EQ(literal.files, std::vector<std::string>{folder + "/run0?-*.json"});

  // The program expands them itself only where the shell does not (Windows).
  const auto r = run({folder + "/run0?-japan-mac-*.json"});
  if (programExpandsWildcards()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("run09-japan-mac-10M.json\n  结论： 10 Mbps 下载"), std::string::npos);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(folder + "/run0?-japan-mac-*.json： 无法读取：")) << r.err;
  }
}

TEST(ReportTool, CommandLineErrors) {
  static const struct {
    std::vector<std::string> args;
    std::string want;
    const char* usage;
  } kCases[] = {
      {{}, "vantor-report: 没有给出报告文件\n", "用法：vantor-report"},
      {{"--json"}, "vantor-report: 没有给出报告文件\n", "用法：vantor-report"},
      {{"--svg"}, "vantor-report: --svg 需要输出文件名\n", "用法：vantor-report"},
      {{"--html"}, "vantor-report: --html 需要输出文件名\n", "用法：vantor-report"},
      {{"--csv", "a.json"}, "vantor-report: 未知选项 --csv\n", "用法：vantor-report"},
      {{"--lang", "fr", "a.json"},
       "vantor-report: --lang 只能是 zh 或 en\n",
       "用法：vantor-report"},
      {{"--lang", "en", "--csv", "a.json"},
       "vantor-report: unknown option --csv\n",
       "usage: vantor-report"},
      {{"--lang", "en"}, "vantor-report: no report file given\n", "usage: vantor-report"},
  };
  for (const auto& c : kCases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.want;
    EXPECT_TRUE(r.err.starts_with(c.want + c.usage)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("用法：vantor-report"));

  // Two reports and a picture are no command-line error: the files are simply read.
  const auto two = run({"--svg", "out.svg", "a.json", "b.json"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err,
            "a.json： 无法读取：No such file or directory\n"
            "b.json： 无法读取：No such file or directory\n");
}

// After "--" a name that starts with a dash is a file.
TEST(ReportTool, DashedFileNamesAfterTheEndOfOptions) {
  const auto r = run({"--", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--json： 无法读取：No such file or directory\n");
}

}  // namespace
}  // namespace vantor::report
