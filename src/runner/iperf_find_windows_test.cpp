// Locating iperf3 on Windows: PATH with PATHEXT, the per-user programs folder under
// LOCALAPPDATA, and explicit paths with or without the extension.
#include <gtest/gtest.h>

#include <filesystem>

#include "runner/iperf_args.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

constexpr const char* kBadPath = "iperf3 程序路径不正确。";
constexpr const char* kExplicitNotFound = "无法找到指定的 iperf3，请检查程序路径和执行权限。";
constexpr const char* kNotInstalled = "未找到 iperf3。请先安装，或使用 --iperf-path 指定程序路径。";

// u8string gives UTF-8 in char8_t units, which are copied byte by byte into a std::string. On
// Windows path.string() would convert to the narrow system encoding instead, which may be unable
// to hold a name such as "用户".
std::string utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

TEST(WindowsFindIperf, FollowsTheLookupRules) {
  testing::TempDir dir;
  // The content is a placeholder, since the lookup never runs the file.
  dir.write("bin\\iperf3.exe", "MZ");
  dir.write("用户\\Programs\\iperf3\\iperf3.exe", "MZ");
  // The folder exists but holds no iperf3.exe, so the "nowhere" case tests for the file and not
  // merely for a missing folder.
  dir.write("empty\\Programs\\iperf3\\readme.txt", "x");
  // An explicit path gains ".exe" when it lacks one, but its separators stay as typed:
  // "@/bin/iperf3.exe" keeps its forward slashes.
  static const struct {
    const char* name;
    const char* path;          // PATH, with "@" standing for the temporary folder
    const char* localAppData;  // likewise; nullptr: unset
    const char* iperfPath;     // likewise
    const char* want;          // the resolved path (with "@") or the message
  } kCases[] = {
      {"on PATH", "@\\bin", "@\\用户", "", "@\\bin\\iperf3.exe"},
      {"per-user programs folder", "@\\empty", "@\\用户", "",
       "@\\用户\\Programs\\iperf3\\iperf3.exe"},
      {"per-user folder cleaned", "", "@\\用户\\.\\..\\用户\\", "",
       "@\\用户\\Programs\\iperf3\\iperf3.exe"},
      {"nowhere", "@\\empty", "@\\empty", "", kNotInstalled},
      {"LOCALAPPDATA unset", "", nullptr, "", kNotInstalled},
      {"LOCALAPPDATA empty", "", "", "", kNotInstalled},
      {"explicit without extension", "", nullptr, "@\\bin\\iperf3", "@\\bin\\iperf3.exe"},
      {"explicit with forward slashes", "", nullptr, "@/bin/iperf3.exe", "@/bin/iperf3.exe"},
      {"explicit bare name on PATH", "@\\bin", nullptr, "iperf3", "@\\bin\\iperf3.exe"},
      {"explicit bare name never tries the per-user folder", "", "@\\用户", "iperf3",
       kExplicitNotFound},
      {"explicit folder", "", nullptr, "@\\bin", kExplicitNotFound},
      {"explicit path with a line feed", "", nullptr, "@\\bin\\iperf3.exe\n", kBadPath},
  };
  const std::string root = utf8(dir.path());
  const auto expand = [&](std::string text) {
    // The search restarts at the beginning after each replacement, so the root must not contain
    // '@'.
    for (std::size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root);
    return text;
  };
  for (const auto& c : kCases) {
    testing::ScopedEnv path("PATH", expand(c.path));
    // PATHEXT is removed so that the machine's own list has no influence; "iperf3" must still
    // resolve to iperf3.exe.
    testing::ScopedEnv pathext("PATHEXT", std::nullopt);
    testing::ScopedEnv lad("LOCALAPPDATA", c.localAppData
                                               ? std::optional<std::string>(expand(c.localAppData))
                                               : std::nullopt);
    const auto got = findIperf(expand(c.iperfPath));
    // The cases carry no success flag. If the outcome is the wrong one, a path is compared with a
    // message, or the reverse, and the expectation fails.
    if (got.ok()) {
      EXPECT_EQ(*got, expand(c.want)) << c.name;
    } else {
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantor
