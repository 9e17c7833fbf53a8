// Locating iperf3 on PATH, by explicit path and in the per-user programs folder, and its
// argument list.
#include "runner/iperf_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <vector>

#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

// The messages are written out again because the constants in iperf_args.cpp have internal
// linkage. A change of wording there must be repeated here, or these tests fail.
constexpr const char* kBadPath = "iperf3 程序路径不正确。";
constexpr const char* kExplicitNotFound = "无法找到指定的 iperf3，请检查程序路径和执行权限。";
constexpr const char* kNotInstalled = "未找到 iperf3。请先安装，或使用 --iperf-path 指定程序路径。";
constexpr const char* kBadAddress = "iperf3 服务器地址不正确。";
constexpr const char* kOutOfRange = "iperf3 测试参数超出允许范围。";

// Changes the working directory and restores it when destroyed.
class ScopedCwd {
 public:
  // The old folder is saved in the initialiser list, before the body changes directory. The
  // working directory belongs to the whole process, so it affects every relative path used while
  // the object lives.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A folder tree with iperf3 candidates of every kind.
class FindIperf : public ::testing::Test {
 protected:
  // Each folder stands for one kind of candidate, and the lookup cases depend on these exact
  // differences. bin and bin2 both hold a usable iperf3, so the result shows which one was
  // searched first.
  void SetUp() override {
    dir_.write("bin/iperf3", "#!/bin/sh\n", testing::kExecutable);
    dir_.write("bin2/iperf3", "#!/bin/sh\n", testing::kExecutable);
    // Written without kExecutable, so that a lookup which tests only for existence would wrongly
    // stop here.
    dir_.write("plain/iperf3", "#!/bin/sh\n");
    // Here iperf3 is itself a directory. Directories normally carry execute bits, so a check of
    // permissions alone would accept it.
    std::filesystem::create_directories(dir_.path() / "dirbin/iperf3");
    dir_.write("lad/Programs/iperf3/iperf3.exe", "#!/bin/sh\n", testing::kExecutable);
    // This copy is usable but must be found only through a path with a separator; the working
    // directory test relies on it.
    dir_.write("cwd/iperf3", "#!/bin/sh\n", testing::kExecutable);
    dir_.write("sp ace/iperf\t3 x", "#!/bin/sh\n", testing::kExecutable);
  }
  std::string at(const std::string& relative) const { return (dir_.path() / relative).string(); }

  testing::TempDir dir_;
};

// For both variables std::nullopt means unset and "" means set but empty, which are separate
// cases. `found` decides whether `want` is compared with the resolved path or with the error
// message.
struct LookupCase {
  const char* name;
  std::optional<std::string> path;          // PATH, with "@" standing for the temporary folder
  std::optional<std::string> localAppData;  // likewise
  std::string iperfPath;                    // likewise
  std::string want;                         // the resolved path (with "@") or the message
  bool found;
};

// Replaces every '@', so with root "/tmp/t" the text "@/bin2:@/bin" becomes
// "/tmp/t/bin2:/tmp/t/bin". Each search starts again from the beginning, so the loop ends only if
// `root` itself holds no '@'.
std::string expand(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
  return text;
}

TEST_F(FindIperf, FollowsTheLookupRules) {
  // Two cases differ on purpose: a hit on PATH comes back cleaned ("@//bin/./" gives
  // "@/bin/iperf3"), while an explicit path keeps its double slash. In the NUL case the length 14
  // counts the 12 visible characters, the NUL and the "x" after it; without it the string would
  // stop at the NUL and name a valid program.
  const LookupCase kCases[] = {
      {"bare name on PATH", "@/bin", std::nullopt, "", "@/bin/iperf3", true},
      {"first hit wins", "@/bin2:@/bin", std::nullopt, "", "@/bin2/iperf3", true},
      {"file without execute permission skipped", "@/plain:@/bin2", std::nullopt, "",
       "@/bin2/iperf3", true},
      {"directory skipped", "@/dirbin:@/bin", std::nullopt, "", "@/bin/iperf3", true},
      {"hit is cleaned", "@//bin/./:@/bin2", std::nullopt, "", "@/bin/iperf3", true},
      {"per-user programs folder", "@/plain", "@/lad", "", "@/lad/Programs/iperf3/iperf3.exe",
       true},
      {"per-user folder joined and cleaned", "@/plain", "@//x/../lad/", "",
       "@/lad/Programs/iperf3/iperf3.exe", true},
      {"PATH before the per-user folder", "@/bin", "@/lad", "", "@/bin/iperf3", true},
      {"nothing anywhere", "@/plain", std::nullopt, "", kNotInstalled, false},
      {"empty LOCALAPPDATA", "@/plain", "", "", kNotInstalled, false},
      {"no PATH at all", std::nullopt, std::nullopt, "", kNotInstalled, false},
      {"explicit absolute path unchanged", "@/bin2", "@/lad", "@/bin//iperf3", "@/bin//iperf3",
       true},
      {"explicit bare name searched on PATH", "@/bin2", std::nullopt, "iperf3", "@/bin2/iperf3",
       true},
      {"explicit bare name never falls back", "@/plain", "@/lad", "iperf3", kExplicitNotFound,
       false},
      {"explicit path with spaces and tabs", "", std::nullopt, "@/sp ace/iperf\t3 x",
       "@/sp ace/iperf\t3 x", true},
      {"explicit directory", "@/bin", std::nullopt, "@/dirbin/iperf3", kExplicitNotFound, false},
      {"explicit missing file", "@/bin", std::nullopt, "@/bin/iperf4", kExplicitNotFound, false},
      {"explicit file without execute permission", "@/bin", std::nullopt, "@/plain/iperf3",
       kExplicitNotFound, false},
      {"explicit dot", "@/bin", std::nullopt, ".", kExplicitNotFound, false},
      {"explicit dot dot", "@/bin", std::nullopt, "..", kExplicitNotFound, false},
      {"explicit path ending in a line feed", "@/bin", std::nullopt, "@/bin/iperf3\n", kBadPath,
       false},
      {"explicit path with a carriage return", "@/bin", std::nullopt, "@/bin/\riperf3", kBadPath,
       false},
      {"explicit path with NUL", "@/bin", std::nullopt, std::string("@/bin/iperf3\0x", 14),
       kBadPath, false},
  };
  const std::string root = dir_.path().string();
  for (const auto& c : kCases) {
    // Both variables are set for every case, even when only one matters, so that values from the
    // machine running the test cannot supply a hit. They last for one iteration and must be in
    // place before findIperf is called.
    testing::ScopedEnv path("PATH", c.path ? std::optional(expand(*c.path, root)) : std::nullopt);
    testing::ScopedEnv lad("LOCALAPPDATA", c.localAppData
                                               ? std::optional(expand(*c.localAppData, root))
                                               : std::nullopt);
    const auto got = findIperf(expand(c.iperfPath, root));
    // This has to be an ASSERT: the next line reads either the value or the error according to
    // `c.found`, which is valid only if the outcome agrees.
    ASSERT_EQ(got.ok(), c.found) << c.name;
    // The messages hold no '@', so expand leaves them as they are and one comparison serves both
    // outcomes.
    EXPECT_EQ(c.found ? *got : got.error().message, expand(c.want, root)) << c.name;
  }
}

// The package manager's folders (Homebrew's on macOS) are searched last, for a default lookup
// only.
TEST_F(FindIperf, PackageManagerFoldersComeLast) {
  const std::string root = dir_.path().string();
  // Only the third folder has a usable program. A hit in bin2 therefore shows that the directory
  // in dirbin and the non-executable file in plain were both passed over.
  const std::vector<std::string> folders = {at("dirbin"), at("plain"), at("bin2")};
  // In the first case PATH names a folder that SetUp never creates, so the search has to reach the
  // package folders. In the last, bin2 does hold an iperf3, yet the explicit bare name must still
  // fail.
  static const struct {
    const char* name;
    const char* path;
    std::optional<std::string> localAppData;
    std::string iperfPath;
    std::string want;
  } kCases[] = {
      {"found in the last folder that has it", "@/cwd/none", std::nullopt, "", "@/bin2/iperf3"},
      {"PATH first", "@/bin", std::nullopt, "", "@/bin/iperf3"},
      {"per-user programs folder before them", "", "@/lad", "", "@/lad/Programs/iperf3/iperf3.exe"},
      {"never for an explicit path", "", std::nullopt, "iperf3", kExplicitNotFound},
  };
  for (const auto& c : kCases) {
    testing::ScopedEnv path("PATH", expand(c.path, root));
    testing::ScopedEnv lad("LOCALAPPDATA", c.localAppData
                                               ? std::optional(expand(*c.localAppData, root))
                                               : std::nullopt);
    const auto got = findIperf(c.iperfPath, folders);
    EXPECT_EQ(got.ok() ? *got : got.error().message, expand(c.want, root)) << c.name;
  }
#if defined(__APPLE__)
  // These are the folders findIperf uses when its second argument is left out. Their order counts,
  // since the first hit wins.
  EXPECT_EQ(packageManagerFolders(),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
#else
  // With an empty default list, a call without the second argument ends its search at the per-user
  // programs folder.
  EXPECT_TRUE(packageManagerFolders().empty());
#endif
}

// The working directory never supplies a bare name, whatever PATH says; a path with a
// separator is taken relative to it.
TEST_F(FindIperf, WorkingDirectorySuppliesOnlyPathsWithASeparator) {
  // The folder entered here holds an executable iperf3, so a lookup that consulted the working
  // directory would succeed and fail the test. The object is local and the temporary folder
  // belongs to the fixture, so the old directory is restored before the folder is destroyed.
  ScopedCwd cwd(dir_.path() / "cwd");
  testing::ScopedEnv lad("LOCALAPPDATA", std::nullopt);
  // These values all lead back to the working directory in some way: empty entries, which POSIX
  // shells read as the current folder, a plain ".", and "../cwd", a relative path that returns to
  // the same place.
  for (const char* path : {"", ".", ":", "::", ".:../cwd", "../cwd"}) {
    testing::ScopedEnv env("PATH", std::string(path));
    const auto byDefault = findIperf("");
    ASSERT_FALSE(byDefault.ok()) << "PATH=" << path;
    EXPECT_EQ(byDefault.error().message, kNotInstalled);
    // The explicit bare name goes through the same PATH search but must give its own message, not
    // the one about installing iperf3.
    const auto explicitBare = findIperf("iperf3");
    ASSERT_FALSE(explicitBare.ok()) << "PATH=" << path;
    EXPECT_EQ(explicitBare.error().message, kExplicitNotFound);
  }
  // The separator takes PATH out of the lookup, and the result keeps its leading "./" because
  // explicit paths are returned unchanged.
  const auto relative = findIperf("./iperf3");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, "./iperf3");
}

// Every field that iperfArgs checks is within its range, so a test can change one field and blame
// the outcome on it. The line feed in iperfPath would make findIperf fail; iperfArgs must succeed
// regardless, because it does not read that field.
combinedConfig goodConfig() {
  combinedConfig c;
  c.serverIP = "203.0.113.7";
  c.iperfPort = 5201;
  c.iperfDirection = "upload";
  c.targetMbps = 25;
  c.durationSeconds = 30;
  c.datagramLength = 1200;
  c.iperfPath = "ignored\n";
  return c;
}

TEST(IperfArgs, BuildsTheExactListForEachDirection) {
  // Spelled out in full so that a changed order, a missing option or an extra one shows up as a
  // difference.
  const std::vector<std::string> upload = {"-4",
                                           "-c",
                                           "203.0.113.7",
                                           "-p",
                                           "5201",
                                           "-u",
                                           "-b",
                                           "25M",
                                           "-l",
                                           "1200",
                                           "-t",
                                           "30",
                                           "-i",
                                           "1",
                                           "-J",
                                           "--get-server-output",
                                           "--connect-timeout",
                                           "5000"};
  auto config = goodConfig();
  const auto up = iperfArgs(config);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, upload);

  config.iperfDirection = "download";
  auto download = upload;
  // A download differs from an upload only by this last element; the 18 before it must stay
  // identical.
  download.push_back("-R");
  const auto down = iperfArgs(config);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(*down, download);
}

TEST(IperfArgs, WritesTheRateAsShortestPositionalDecimal) {
  // The values next to 25 and 0.1 need up to 17 significant digits, and rounding them would show
  // here: 24.999999999999996 must not turn into "25M". The sum 0.1 + 0.2 is not the double nearest
  // to 0.3, so its long form is the right text. The 1e1 case guards against exponent notation.
  static const struct {
    double mbps;
    const char* want;
  } kCases[] = {
      {25, "25M"},
      {0.1, "0.1M"},
      {12.5, "12.5M"},
      {3, "3M"},
      {0.1 + 0.2, "0.30000000000000004M"},
      {std::nextafter(25.0, 0.0), "24.999999999999996M"},
      {std::nextafter(0.1, 1.0), "0.10000000000000002M"},
      {1e1, "10M"},
  };
  for (const auto& c : kCases) {
    auto config = goodConfig();
    config.targetMbps = c.mbps;
    const auto args = iperfArgs(config);
    ASSERT_TRUE(args.ok()) << c.want;
    // Index 7 is the value after "-b": "-4", "-c", the address, "-p", the port, "-u" and "-b" take
    // 0 to 6.
    EXPECT_EQ((*args)[7], c.want);
  }
}

TEST(IperfArgs, RefusesValuesOutsideTheirRanges) {
  // Each case edits one field of goodConfig through a lambda without captures, which converts to
  // the plain function pointer. Limits are tested on both sides: 0.1 itself passes, while
  // std::nextafter(0.1, 0.0), the closest double below it, is refused.
  static const struct {
    const char* name;
    void (*change)(combinedConfig&);
    bool ok;
  } kCases[] = {
      {"port 0", [](combinedConfig& c) { c.iperfPort = 0; }, false},
      {"port 1", [](combinedConfig& c) { c.iperfPort = 1; }, true},
      {"port 65535", [](combinedConfig& c) { c.iperfPort = 65535; }, true},
      {"port 65536", [](combinedConfig& c) { c.iperfPort = 65536; }, false},
      {"direction Upload", [](combinedConfig& c) { c.iperfDirection = "Upload"; }, false},
      {"direction empty", [](combinedConfig& c) { c.iperfDirection = ""; }, false},
      {"direction download ", [](combinedConfig& c) { c.iperfDirection = "download "; }, false},
      {"rate 0.1", [](combinedConfig& c) { c.targetMbps = 0.1; }, true},
      {"rate below 0.1", [](combinedConfig& c) { c.targetMbps = std::nextafter(0.1, 0.0); }, false},
      {"rate above 25", [](combinedConfig& c) { c.targetMbps = std::nextafter(25.0, 26.0); },
       false},
      {"rate NaN", [](combinedConfig& c) { c.targetMbps = std::nan(""); }, false},
      {"rate infinite", [](combinedConfig& c) { c.targetMbps = HUGE_VAL; }, false},
      {"rate minus infinite", [](combinedConfig& c) { c.targetMbps = -HUGE_VAL; }, false},
      {"duration 0", [](combinedConfig& c) { c.durationSeconds = 0; }, false},
      {"duration 1", [](combinedConfig& c) { c.durationSeconds = 1; }, true},
      {"duration 60", [](combinedConfig& c) { c.durationSeconds = 60; }, true},
      {"duration 61", [](combinedConfig& c) { c.durationSeconds = 61; }, false},
      {"length 127", [](combinedConfig& c) { c.datagramLength = 127; }, false},
      {"length 128", [](combinedConfig& c) { c.datagramLength = 128; }, true},
      {"length 1400", [](combinedConfig& c) { c.datagramLength = 1400; }, true},
      {"length 1401", [](combinedConfig& c) { c.datagramLength = 1401; }, false},
  };
  for (const auto& c : kCases) {
    auto config = goodConfig();
    c.change(config);
    const auto args = iperfArgs(config);
    ASSERT_EQ(args.ok(), c.ok) << c.name;
    // Accepted cases need only succeed; the argument list itself is compared in the tests above.
    if (!c.ok) {
      EXPECT_EQ(args.error().message, kOutOfRange) << c.name;
    }
  }
}

// The address is checked first: a bad address wins over a bad port.
TEST(IperfArgs, RefusesServerAddressesThatCouldBeReadAsOptionsOrSplit) {
  const std::string kBad[] = {"",          "-h",        "--server",
                              "10.0.0.1 ", " 10.0.0.1", "10.0.0.1\t",
                              "a\nb",      "a\rb",      std::string("10.0.0.1\0", 9)};
  for (const auto& address : kBad) {
    auto config = goodConfig();
    config.serverIP = address;
    // Port 0 would fail the range check by itself, so getting kBadAddress shows which check ran
    // first.
    config.iperfPort = 0;
    const auto args = iperfArgs(config);
    ASSERT_FALSE(args.ok()) << address;
    EXPECT_EQ(args.error().message, kBadAddress) << address;
  }
  auto config = goodConfig();
  // A '-' is refused only as the first character, and names are accepted as well as numeric
  // addresses.
  config.serverIP = "host-name.example";
  EXPECT_TRUE(iperfArgs(config).ok());
}

}  // namespace
}  // namespace vantor
