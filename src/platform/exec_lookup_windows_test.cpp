// Finding a program file on Windows: PATH order, PATHEXT, explicit paths and what is never
// found.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/exec_lookup.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// Tests findExecutable against a small tree of fake programs that the fixture writes into a
// temporary folder. Each test sets PATH, the table test PATHEXT as well, then calls the lookup and
// checks for a miss or for the exact text returned, so letter case and the kind of slash count.
// utf8 turns file system paths into the UTF-8 strings that the lookup takes and returns.
std::string utf8(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

class WindowsExecLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("bin\\iperf3.exe", "MZ");
    dir_.write("bin\\tool.cmd", "@echo off");
    dir_.write("bin\\noext", "x");
    dir_.write("bin2\\iperf3.exe", "MZ");
    dir_.write("bin2\\iperf3.com", "MZ");
    dir_.write("bin2\\data.txt", "x");
    // A folder named like a program: it must be passed over although its name matches.
    fs::create_directories(dir_.path() / "dirbin" / "iperf3.exe");
    dir_.write("程序\\iperf3.exe", "MZ");
  }
  std::string at(const std::string& relative) const { return utf8(dir_.path() / relative); }

  testing::TempDir dir_;
};

TEST_F(WindowsExecLookup, SearchesPathWithTheExecutableExtensions) {
  // With PATHEXT unset the defaults try .com before .exe, so bin2 gives iperf3.com; ".EXE;.COM"
  // turns that round, and "exe" gains its dot. data.txt is found because a name with an extension
  // is first tried as it stands, while noext, which exists, is never tried bare.
  static const struct {
    const char* name;
    const char* path;     // PATH, with "@" standing for the temporary folder
    const char* pathext;  // nullptr: unset
    const char* want;     // the hit (with "@"), or nullptr for a miss
  } kCases[] = {
      {"iperf3", "@\\bin", nullptr, "@\\bin\\iperf3.exe"},
      {"iperf3", "@\\dirbin;@\\bin2;@\\bin", nullptr, "@\\bin2\\iperf3.com"},
      {"iperf3", "@\\bin2", ".EXE;.COM", "@\\bin2\\iperf3.exe"},
      {"iperf3", "@\\bin2", "exe", "@\\bin2\\iperf3.exe"},
      {"iperf3.exe", "@\\bin", nullptr, "@\\bin\\iperf3.exe"},
      {"tool", "@\\bin", nullptr, "@\\bin\\tool.cmd"},
      {"tool", "@\\bin", ".exe", nullptr},
      {"noext", "@\\bin", nullptr, nullptr},
      {"data.txt", "@\\bin2", nullptr, "@\\bin2\\data.txt"},
      {"iperf3", "\"@\\bin\"", nullptr, "@\\bin\\iperf3.exe"},
      {"iperf3", ";;@\\程序", nullptr, "@\\程序\\iperf3.exe"},
      {"iperf3", "", nullptr, nullptr},
      {"", "@\\bin", nullptr, nullptr},
      {".", "@\\bin", nullptr, nullptr},
      {"..", "@\\bin", nullptr, nullptr},
  };
  const std::string root = utf8(dir_.path());
  const auto expand = [&](std::string text) {
    for (std::size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root);
    return text;
  };
  for (const auto& c : kCases) {
    testing::ScopedEnv path("PATH", expand(c.path));
    testing::ScopedEnv pathext("PATHEXT",
                               c.pathext ? std::optional<std::string>(c.pathext) : std::nullopt);
    const auto got = findExecutable(c.name);
    const std::string row = std::string(c.name) + " on " + c.path;
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << row << ": " << got.value();
      // The kind is checked too, since callers tell a plain miss from other errors by it.
      EXPECT_EQ(got.error().kind, ErrorKind::notFound) << row;
    } else {
      ASSERT_TRUE(got.ok()) << row << ": " << got.error().message;
      EXPECT_EQ(*got, expand(c.want)) << row;
    }
  }
}

// The working directory never supplies a bare name, not even through "." or an empty element.
TEST_F(WindowsExecLookup, WorkingDirectoryNeverSuppliesABareName) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path() / "bin");
  {
    // The first three elements are not absolute, so they are skipped, though "." would reach
    // bin\iperf3.exe; dirbin is absolute but holds only a folder of that name.
    testing::ScopedEnv path("PATH", ".;;bin2;" + at("dirbin"));
    EXPECT_FALSE(findExecutable("iperf3").ok());
    // With a separator the name is tried only where it says, relative to the folder.
    const auto relative = findExecutable(".\\iperf3");
    ASSERT_TRUE(relative.ok()) << relative.error().message;
    EXPECT_EQ(*relative, ".\\iperf3.exe");
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(old);
}

TEST_F(WindowsExecLookup, ExplicitPathsAreTriedOnlyThere) {
  // bin2 holds an iperf3.exe as well, so a lookup that wrongly fell back to PATH would return a
  // different path.
  testing::ScopedEnv path("PATH", at("bin2"));
  EXPECT_EQ(findExecutable(at("bin\\iperf3")).value(), at("bin\\iperf3.exe"));
  // The forward slash comes back as given: an explicit path is not cleaned, only extended when
  // needed.
  EXPECT_EQ(findExecutable(at("bin/iperf3.exe")).value(), at("bin/iperf3.exe"));
  EXPECT_FALSE(findExecutable(at("dirbin\\iperf3.exe")).ok());
  EXPECT_FALSE(findExecutable(at("bin\\missing")).ok());
  EXPECT_FALSE(findExecutable(at("bin")).ok());
}

}  // namespace
}  // namespace vantor
