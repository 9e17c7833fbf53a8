// Paths and files on Windows: volume-aware cleaning, directory chains, exclusive creation with
// exact bytes, Unicode names and the home folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

// The UTF-8 form of a path made by std::filesystem.
std::string utf8(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

TEST(WindowsPaths, CleanKnowsVolumesAndBothSeparators) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", "."},
      {"a/b/../c", "a\\c"},
      {"a\\\\b\\.\\c\\", "a\\b\\c"},
      {"C:\\Users\\..\\..\\x", "C:\\x"},
      {"C:/Users/me/Downloads/", "C:\\Users\\me\\Downloads"},
      {"C:", "C:."},
      {"C:..\\a", "C:..\\a"},
      {"c:\\", "c:\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\..\\x", "\\\\host\\share\\x"},
      {"//host/share/a/./b", "\\\\host\\share\\a\\b"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\a\\..\\..\\b", "\\b"},
      {"../../a", "..\\..\\a"},
      {"x/../a:b", ".\\a:b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(WindowsPaths, JoinAndParent) {
  EXPECT_EQ(joinPath({"C:\\Users\\me", "Downloads", "r.json"}), "C:\\Users\\me\\Downloads\\r.json");
  EXPECT_EQ(joinPath({"C:\\Users\\me\\", "", "..\\you"}), "C:\\Users\\you");
  EXPECT_EQ(joinPath({"C:\\Local", "Programs", "iperf3", "iperf3.exe"}),
            "C:\\Local\\Programs\\iperf3\\iperf3.exe");
  static const struct {
    std::string_view in;
    std::string_view want;
  } kParents[] = {
      {"C:\\a\\b.json", "C:\\a"}, {"C:\\b.json", "C:\\"},        {"b.json", "."},
      {"a/b/c", "a\\b"},          {"\\\\h\\s\\f", "\\\\h\\s\\"}, {"C:b", "C:."},
  };
  for (const auto& c : kParents) EXPECT_EQ(parentDirectory(c.in), c.want) << c.in;
}

TEST(WindowsFiles, HomeIsUserProfile) {
  {
    testing::ScopedEnv home("USERPROFILE", "C:\\Users\\测试");
    EXPECT_EQ(homeDirectory(), "C:\\Users\\测试");
  }
  {
    testing::ScopedEnv home("USERPROFILE", "");
    EXPECT_EQ(homeDirectory(), std::nullopt);
  }
  {
    testing::ScopedEnv home("USERPROFILE", std::nullopt);
    EXPECT_EQ(homeDirectory(), std::nullopt);
  }
}

// Names outside ASCII reach the file system intact, folders are made as a chain, and the file
// holds exactly the bytes given: no line-ending translation.
TEST(WindowsFiles, WritesNewFilesExactlyAndOnlyOnce) {
  testing::TempDir dir;
  const std::string folder = utf8(dir.path() / "下载" / "深" / "层");
  ASSERT_TRUE(makeDirectories(folder, 0700).ok());
  ASSERT_TRUE(makeDirectories(folder, 0700).ok());  // existing folders are fine
  const std::string path = joinPath({folder, "报告-25M.json"});
  const std::string content = "{\n  \"a\": \"测试\"\r\n}\n";
  ASSERT_TRUE(writeNewFile(path, content, 0600).ok());
  EXPECT_EQ(readFile(fs::path(testing::wideText(path))), content);

  const auto again = writeNewFile(path, "other", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::exists) << again.error().message;
  EXPECT_EQ(again.error().message.rfind("open " + path + ": ", 0), 0u) << again.error().message;
  EXPECT_EQ(readFile(fs::path(testing::wideText(path))), content);

  // A folder at the path is there too, and is left alone.
  const auto onFolder = writeNewFile(folder, "x", 0600);
  ASSERT_FALSE(onFolder.ok());
  EXPECT_EQ(onFolder.error().kind, ErrorKind::exists) << onFolder.error().message;
  EXPECT_TRUE(fs::is_directory(fs::path(testing::wideText(folder))));
}

TEST(WindowsFiles, FolderChainStopsAtAFileInTheWay) {
  testing::TempDir dir;
  const auto file = dir.write("plain", "x");
  const auto err = makeDirectories(utf8(file / "sub"), 0700);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message.rfind("mkdir " + utf8(file) + ": ", 0), 0u) << err.error().message;
}

TEST(WindowsFiles, MissingFolderIsAnOpenError) {
  testing::TempDir dir;
  const std::string path = utf8(dir.path() / "missing" / "r.json");
  const auto err = writeNewFile(path, "x", 0600);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, ErrorKind::notFound) << err.error().message;
  EXPECT_EQ(err.error().message.rfind("open " + path + ": ", 0), 0u) << err.error().message;
}

// Names Windows never gives a file are refused before the run and at the save alike, with one
// text; the device names above all, which the system would open as the device, so that the
// report would go nowhere. Nothing is left behind.
TEST(WindowsFiles, NamesNoFileCanHaveAreRefused) {
  testing::TempDir dir;
  const std::string folder = utf8(dir.path());
  const std::string longName = std::string(256, 'n') + ".json";
  const struct {
    std::string name;
    bool folderAtFault;  // the fault is in a folder on the way: a mkdir error
  } kCases[] = {
      {"nul.json", false}, {"NUL", false},      {"Com1.json", false},  {"lpt9", false},
      {"r?.json", false},  {"a|b.json", false}, {"a\"b.json", false},  {"r.json:x", false},
      {"new\\", false},    {longName, false},   {"con\\r.json", true}, {"a*b\\r.json", true},
  };
  for (const auto& c : kCases) {
    const std::string path = folder + "\\" + c.name;
    const Status checked = checkNewFile(path);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message.rfind(c.folderAtFault ? "mkdir " : "open " + path + ": ", 0),
              0u)
        << checked.error().message;
    if (!c.folderAtFault) {
      const Status written = writeNewFile(path, "x", 0600);
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error().message, checked.error().message);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WindowsFiles, LocalTimeFollowsTheSystemZone) {
  // 2024-01-15T12:00:00Z.
  Instant t;
  t.unixSeconds = 1705320000;
  SYSTEMTIME utc{2024, 1, 1, 15, 12, 0, 0, 0};
  SYSTEMTIME local{};
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  const LocalTime got = localTime(t);
  EXPECT_EQ(got.year, local.wYear);
  EXPECT_EQ(got.month, local.wMonth);
  EXPECT_EQ(got.day, local.wDay);
  EXPECT_EQ(got.hour, local.wHour);
  EXPECT_EQ(got.minute, local.wMinute);
  EXPECT_EQ(got.second, 0);
}

}  // namespace
}  // namespace vantor
