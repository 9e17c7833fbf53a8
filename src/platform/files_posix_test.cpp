// Paths and files on POSIX: cleaning, directory chains, exclusive creation, home and local time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

using testing::permissionBits;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::TempDir;

// Each row pairs an input with the exact cleaned text. An unrooted path keeps a ".." that has
// nothing left to cancel: in "a/b/../../../c" the first two remove b and a, the third stays,
// giving "../c". Under a root such a ".." is dropped, so "/../a" gives "/a". Names like "..." and
// "..c" are ordinary elements.
TEST(Files, CleanPath) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/abc/./def/", "/abc/def"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../../c", "../c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/./b/.././c/", "a/c"},
      {"/home/u//Downloads/./x.json", "/home/u/Downloads/x.json"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : kCases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Files, JoinAndParent) {
  EXPECT_EQ(joinPath({"/home/u/", "Downloads", "r.json"}), "/home/u/Downloads/r.json");
  EXPECT_EQ(joinPath({"/home//u/./", "", "Downloads"}), "/home/u/Downloads");
  // Elements are joined first and cleaned once, so ".." can cancel part of an earlier element:
  // "rel/../x/../y" loses rel, then x, and leaves "y".
  EXPECT_EQ(joinPath({"rel/../x", "..", "y"}), "y");
  EXPECT_EQ(joinPath({}), ".");

  // The parent is whatever precedes the last separator, cleaned afterwards. With a trailing
  // separator nothing is stripped but the separators, so "a//b//" gives "a/b", not "a".
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"r.json", "."},   {"./r.json", "."},   {"/r.json", "/"}, {"a/b/r.json", "a/b"},
      {"a//b//", "a/b"}, {"/a/../b/r", "/b"}, {"", "."},
  };
  for (const auto& c : kCases) EXPECT_EQ(parentDirectory(c.in), c.want) << c.in;
}

TEST(Files, MakeDirectoriesCreatesMissingChainAndKeepsExisting) {
  // mkdir and open both mask the mode with the umask, so it is pinned here; under an inherited 077
  // the 0755 folder would come out as 0700.
  ScopedUmask umask(022);
  TempDir dir;
  const std::string existing = dir / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);

  // The walk up collects ".../a//b/c", ".../a//b" and ".../a", stops at the existing folder, and
  // creates them in reverse order so that each parent is there before its child.
  ASSERT_TRUE(makeDirectories(existing + "/a//b/c/", 0700).ok());
  EXPECT_EQ(permissionBits(existing), 0755u);
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(permissionBits(existing + p), 0700u);

  // Present already, or reached through "..": nothing to do, no error.
  EXPECT_TRUE(makeDirectories(existing + "/a/b/c", 0700).ok());
  EXPECT_TRUE(makeDirectories(existing + "/a/b/../b", 0700).ok());
  EXPECT_TRUE(makeDirectories("/", 0700).ok());
  EXPECT_TRUE(makeDirectories(".", 0700).ok());
}

// For "/file/sub/deeper" stat fails on the two lower levels, and the walk goes up until it finds
// the plain file. The error therefore names that file, not the path asked for.
TEST(Files, MakeDirectoriesReportsTheFailingPath) {
  TempDir dir;
  const std::string file = dir / "file";
  std::ofstream(file) << "x";
  static const struct {
    std::string suffix, failing, reason;
  } kCases[] = {
      {"/file", "/file", "Not a directory"},
      {"/file/sub/deeper", "/file", "Not a directory"},
  };
  for (const auto& c : kCases) {
    const Status err = makeDirectories(dir.path().string() + c.suffix, 0700);
    ASSERT_FALSE(err.ok()) << c.suffix;
    EXPECT_EQ(err.error().message, "mkdir " + dir.path().string() + c.failing + ": " + c.reason);
  }
  EXPECT_EQ(readFile(file), "x");
}

TEST(Files, WriteNewFileCreatesOnceWithItsMode) {
  ScopedUmask umask(022);
  TempDir dir;
  const std::string path = dir / "report.json";
  // The explicit length of 9 keeps the embedded NUL and the "tail" after it; built from the bare
  // literal, the string would end at the NUL.
  const std::string data("{\n}\n\0tail", 9);
  ASSERT_TRUE(writeNewFile(path, data, 0600).ok());
  EXPECT_EQ(readFile(path), data);
  EXPECT_EQ(permissionBits(path), 0600u);

  const Status again = writeNewFile(path, "other", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::exists);
  EXPECT_EQ(again.error().message, "open " + path + ": File exists");
  EXPECT_EQ(readFile(path), data);

  // Empty data skips the write loop, but open has already created the file.
  const std::string empty = dir / "empty";
  ASSERT_TRUE(writeNewFile(empty, "", 0600).ok());
  EXPECT_EQ(readFile(empty), "");
}

// Whatever is at the path (a link to a file, a dangling link, a directory) is left alone and
// never followed.
TEST(Files, WriteNewFileNeverFollowsOrReplaces) {
  TempDir dir;
  const std::string target = dir / "target";
  std::ofstream(target) << "original";
  const std::string linkToFile = dir / "link-to-file";
  const std::string dangling = dir / "dangling";
  const std::string danglingTarget = dir / "not-there";
  const std::string directory = dir / "directory";
  ASSERT_EQ(::symlink(target.c_str(), linkToFile.c_str()), 0);
  ASSERT_EQ(::symlink(danglingTarget.c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

  // O_CREAT with O_EXCL fails with EEXIST for anything at the final name, a symbolic link
  // included, wherever that link points.
  for (const std::string& path : {linkToFile, dangling, directory, target}) {
    const Status err = writeNewFile(path, "new", 0600);
    ASSERT_FALSE(err.ok()) << path;
    EXPECT_EQ(err.error().kind, ErrorKind::exists) << path;
  }
  EXPECT_EQ(readFile(target), "original");
  // Following the dangling link would have created its target, so the target's absence shows that
  // the link was not followed.
  EXPECT_FALSE(fs::exists(danglingTarget));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_TRUE(fs::is_empty(directory));
}

TEST(Files, WriteNewFileOpenFailuresCarryThePlatformText) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // Only ENOENT maps to notFound; the other two failures stay other. The first row also shows that
  // writeNewFile makes no parent folders.
  static const struct {
    std::string relative, reason;
    ErrorKind kind;
  } kCases[] = {
      {"missing/r.json", "No such file or directory", ErrorKind::notFound},
      {"file/r.json", "Not a directory", ErrorKind::other},
      {std::string(300, 'n'), "File name too long", ErrorKind::other},
  };
  for (const auto& c : kCases) {
    const std::string path = dir / c.relative;
    const Status err = writeNewFile(path, "x", 0600);
    ASSERT_FALSE(err.ok()) << c.reason;
    EXPECT_EQ(err.error().message, "open " + path + ": " + c.reason);
    EXPECT_EQ(err.error().kind, c.kind) << c.reason;
  }
}

// A write cut short by the file size limit reports the write error and leaves the file with
// what fitted. The limit is set in a child process so that it binds nothing else.
TEST(Files, WriteNewFileReportsWriteErrorAndKeepsThePart) {
  TempDir dir;
  const std::string path = dir / "big";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // The first write stores 10 of the 100 bytes, and the retry for the remaining 90 fails.
    const rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports its verdict through the exit status alone. Leaving by _exit skips its
    // destructors, so its copy of `dir` does no cleanup while the parent still needs the folder.
    const Status err = writeNewFile(path, std::string(100, 'a'), 0600);
    ::_exit(!err.ok() && err.error().message == "write " + path + ": File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path), std::string(10, 'a'));
}

TEST(Files, HomeDirectoryFromHome) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(homeDirectory(), "/home/someone");
  }
  {
    // An empty HOME must give the same result as none at all, not an empty path.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(homeDirectory(), std::nullopt);
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(homeDirectory(), std::nullopt);
  }
}

TEST(Files, LocalTimeFollowsTheZone) {
  // The nanoseconds sit just below the next second to show that localTime drops them: the second
  // stays 4 and is not rounded to 5.
  const Instant t{1740809104, 999'999'999, std::nullopt};  // 2025-03-01T06:05:04.999999999Z
  // POSIX zone strings count hours west of UTC as positive. "CST-8" is thus 8 hours ahead, 6 + 8 =
  // 14, while "XST+7" is 7 behind, which crosses midnight and the month's start to 23:05:04 on 28
  // February.
  static const struct {
    const char* zone;
    LocalTime want;
  } kCases[] = {
      {"UTC0", {2025, 3, 1, 6, 5, 4}},
      {"CST-8", {2025, 3, 1, 14, 5, 4}},
      {"XST+7", {2025, 2, 28, 23, 5, 4}},
  };
  for (const auto& c : kCases) {
    ScopedEnv tz("TZ", c.zone);
    const LocalTime got = localTime(t);
    EXPECT_EQ(got.year, c.want.year) << c.zone;
    EXPECT_EQ(got.month, c.want.month) << c.zone;
    EXPECT_EQ(got.day, c.want.day) << c.zone;
    EXPECT_EQ(got.hour, c.want.hour) << c.zone;
    EXPECT_EQ(got.minute, c.want.minute) << c.zone;
    EXPECT_EQ(got.second, c.want.second) << c.zone;
  }
}

}  // namespace
}  // namespace vantor
