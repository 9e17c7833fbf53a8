// The report file on POSIX: exclusive writes, created folders and modes, and default names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "report/report_file.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

ProbeBundle sampleBundle() {
  ProbeBundle b;
  b.Status = "completed";
  b.NodeID = "chongqing";
  b.Direction = "upload";
  b.RawIperf = "{\"end\":{}}";
  b.Probe = missingProbe("127.0.0.1", 58761, Instant{}, Instant{}, "无会话");
  return b;
}

std::string expectedText(const ProbeBundle& b) { return serializeBundle(b).value() + "\n"; }

// The second write to a path fails with the fixed message and leaves the first file as it was.
TEST(ReportFile, SecondWriteToOnePathFailsAndKeepsTheFirst) {
  testing::TempDir dir;
  const std::string path = dir / "r.json";
  const ProbeBundle first = sampleBundle();
  ASSERT_TRUE(writeBundle(path, first).ok());
  const std::string written = testing::readFile(path);
  EXPECT_EQ(written, expectedText(first));
  EXPECT_EQ(written.back(), '\n');
  EXPECT_NE(written[written.size() - 2], '\n');

  ProbeBundle second = sampleBundle();
  second.Status = "failed";
  const Status err = writeBundle(path, second);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "报告文件已存在，请选择新路径；原文件没有覆盖。");
  EXPECT_EQ(testing::readFile(path), written);
}

// A link or a folder at the path counts as an existing report: neither is followed or touched.
TEST(ReportFile, NeverWritesThroughALinkOrOverAFolder) {
  testing::TempDir dir;
  const std::string target = dir / "earlier.json";
  std::ofstream(target) << "earlier report";
  const std::string link = dir / "link.json";
  const std::string dangling = dir / "dangling.json";
  const std::string folder = dir / "folder.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere.json").c_str(), dangling.c_str()), 0);
  fs::create_directory(folder);
  for (const std::string& path : {link, dangling, folder}) {
    const Status err = writeBundle(path, sampleBundle());
    ASSERT_FALSE(err.ok()) << path;
    EXPECT_EQ(err.error().message, kReportExistsMessage) << path;
  }
  EXPECT_EQ(testing::readFile(target), "earlier report");
  EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ReportFile, CreatesMissingFoldersPrivately) {
  testing::ScopedUmask umask(022);
  testing::TempDir dir;
  const std::string path = dir / "a/b//c/r.json";
  ASSERT_TRUE(writeBundle(path, sampleBundle()).ok());
  EXPECT_EQ(testing::permissionBits(dir / "a"), 0700u);
  EXPECT_EQ(testing::permissionBits(dir / "a/b"), 0700u);
  EXPECT_EQ(testing::permissionBits(dir / "a/b/c"), 0700u);
  EXPECT_EQ(testing::permissionBits(path), 0600u);
  EXPECT_EQ(testing::readFile(path), expectedText(sampleBundle()));
}

TEST(ReportFile, BareNameWritesIntoTheWorkingDirectory) {
  testing::TempDir dir;
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  const Status err = writeBundle("bare.json", sampleBundle());
  fs::current_path(saved);
  ASSERT_TRUE(err.ok()) << err.error().message;
  EXPECT_EQ(testing::readFile(dir / "bare.json"), expectedText(sampleBundle()));
}

// Failures before the file exists create nothing; later ones pass the platform's text through.
TEST(ReportFile, Failures) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  ProbeBundle unserialisable = sampleBundle();
  unserialisable.RawIperf = "not json";
  const std::string serialisationError = serializeBundle(unserialisable).error().message;
  ASSERT_FALSE(serialisationError.empty());

  static const struct {
    std::string relative;  // empty: the empty path itself
    bool spoil;
    std::string want;  // "$D" stands for the temporary folder
  } kCases[] = {
      {"", false, "报告路径为空。"},
      {"new/r.json", true, ""},
      {"file/r.json", false, "mkdir $D/file: Not a directory"},
      {"file/deeper/r.json", false, "mkdir $D/file: Not a directory"},
      {"file", false, "报告文件已存在，请选择新路径；原文件没有覆盖。"},
  };
  for (const auto& c : kCases) {
    const std::string path = c.relative.empty() ? "" : dir / c.relative;
    const Status err = writeBundle(path, c.spoil ? unserialisable : sampleBundle());
    ASSERT_FALSE(err.ok()) << c.relative;
    std::string want = c.spoil ? serialisationError : c.want;
    if (const auto at = want.find("$D"); at != std::string::npos) {
      want.replace(at, 2, dir.path().string());
    }
    EXPECT_EQ(err.error().message, want) << c.relative;
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(testing::readFile(dir / "file"), "x");
}

// Checked before a run: the message writeBundle would give at the end, and nothing created.
TEST(ReportFile, CheckBeforeTheRunGivesTheSaveMessageAndCreatesNothing) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  testing::ScopedEnv home("HOME", dir.path().string());
  static const struct {
    std::string output;  // "" for the default path, in $HOME/Downloads
    std::string want;    // "" for success; "$D" stands for the temporary folder
  } kCases[] = {
      {"r.json", ""},
      {"new/deeper/r.json", ""},
      {"", ""},
      {"file", "报告文件已存在，请选择新路径；原文件没有覆盖。"},
      {"dangling", "报告文件已存在，请选择新路径；原文件没有覆盖。"},
      {"file/r.json", "mkdir $D/file: Not a directory"},
      {"file/deeper/r.json", "mkdir $D/file: Not a directory"},
  };
  for (const auto& c : kCases) {
    const std::string output = c.output.empty() ? "" : dir / c.output;
    const Status err = checkReportPath(output, "chongqing", 25);
    std::string want = c.want;
    if (const auto at = want.find("$D"); at != std::string::npos) {
      want.replace(at, 2, dir.path().string());
    }
    EXPECT_EQ(!err.ok() ? err.error().message : "", want) << c.output;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "file"}));
  // What passed the check can be written.
  EXPECT_TRUE(writeBundle(dir / "new/deeper/r.json", sampleBundle()).ok());

  testing::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(checkReportPath("", "chongqing", 25).error().message, kNoDownloadsFolderMessage);
}

// A path that no file can ever be created at is refused before the run, with the text the save
// at the end would give, and the save refuses it indeed: a name that ends in a separator or
// names a folder, an element longer than the file system takes, a path longer than the system
// takes.
TEST(ReportFile, CheckBeforeTheRunRefusesNamesNoFileCanHave) {
  testing::TempDir dir;
  const std::string longName(256, 'n');
  // Folders that may all be made, and a file name that takes the whole past 4096 bytes.
  const std::size_t base = dir.path().string().size() + 1;
  std::string deep;
  while (base + deep.size() + 201 < 4050) deep += std::string(200, 'd') + "/";
  deep += std::string(4100 - base - deep.size(), 'f');
  const struct {
    std::string output;
    std::string want;  // "$D" stands for the temporary folder
  } kCases[] = {
      {"newdir/", "open $D/newdir/: Is a directory"},
      {"new/deeper/", "open $D/new/deeper/: Is a directory"},
      {"dot/.", "open $D/dot/.: Is a directory"},
      {"dotdot/..", "open $D/dotdot/..: Is a directory"},
      {longName + ".json", "open $D/" + longName + ".json: File name too long"},
      {"new/" + longName + "/r.json", "mkdir $D/new/" + longName + ": File name too long"},
      {deep, "open $D/" + deep + ": File name too long"},
  };
  for (const auto& c : kCases) {
    const std::string output = dir / c.output;
    std::string want = c.want;
    want.replace(want.find("$D"), 2, dir.path().string());
    const Status err = checkReportPath(output, "chongqing", 25);
    EXPECT_EQ(!err.ok() ? err.error().message : "", want) << c.output.substr(0, 80);
    EXPECT_FALSE(writeBundle(output, sampleBundle()).ok()) << c.output.substr(0, 80);
  }
}

std::string stampOf(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

TEST(ReportFile, DefaultPathNames) {
  testing::ScopedEnv home("HOME", "/home//tester/./");
  static const struct {
    std::string role;
    double mbps;
    std::string prefix;
  } kCases[] = {
      {"japan-mac", 25, "jpmac-25M-rtt-"},
      {"chongqing", 0.1, "chongqing-0.1M-rtt-"},
      {"chongqing", 12.5, "chongqing-12.5M-rtt-"},
      {"Japan-Mac", 5, "chongqing-5M-rtt-"},
      {"", 1, "chongqing-1M-rtt-"},
  };
  const std::regex shape(
      R"(/home/tester/Downloads/([a-z]+-[0-9.]+M-rtt-)(\d{8}-\d{6})-(\d+)\.json)");
  for (const auto& c : kCases) {
    const std::string before = stampOf(localTime(now()));
    const auto path = defaultReportPath(c.role, c.mbps);
    const std::string after = stampOf(localTime(now()));
    ASSERT_TRUE(path.ok()) << c.prefix;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*path, m, shape)) << *path;
    EXPECT_EQ(m[1].str(), c.prefix);
    EXPECT_GE(m[2].str(), before);
    EXPECT_LE(m[2].str(), after);
    EXPECT_EQ(m[3].str(), std::to_string(processId()));
  }
}

TEST(ReportFile, DefaultPathNeedsAHomeFolder) {
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv home("HOME", value);
    const auto path = defaultReportPath("chongqing", 25);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message, "无法找到下载文件夹，请使用 --output 指定路径。");
  }
}

// Two processes writing in the same second get different names through their ids.
TEST(ReportFile, DefaultPathsOfTwoProcessesDiffer) {
  testing::ScopedEnv home("HOME", "/h");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto path = defaultReportPath("chongqing", 25);
    const std::string text = path.ok() ? *path : "";
    const bool written =
        ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string childPath;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) childPath.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string ownPath = defaultReportPath("chongqing", 25).value();
  ASSERT_FALSE(childPath.empty());
  EXPECT_NE(childPath, ownPath);
  EXPECT_TRUE(childPath.ends_with("-" + std::to_string(pid) + ".json")) << childPath;
}

}  // namespace
}  // namespace vantor
