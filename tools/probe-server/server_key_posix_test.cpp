// Key file permissions on POSIX systems: generated keys are private, exposed ones are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "server_key.h"
#include "server_main.h"

namespace vantor {
namespace {

class KeyFilePermissions : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-probe-server-modes-" + std::to_string(processId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(KeyFilePermissions, AGeneratedKeyFileIsReadableByItsOwnerOnly) {
  const std::string path = (dir_ / "probe.key").string();
  const mode_t before = ::umask(0);  // even with nothing masked
  std::ostringstream out, err;
  const int status =
      runProbeServer({"--generate-key", path}, std::nullopt, out, err, Context::background());
  ::umask(before);
  ASSERT_EQ(status, 0) << err.str();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The server still starts with a key that others can read, but says so; a private key file,
// or a key from the environment, gets no word.
TEST_F(KeyFilePermissions, AKeyFileOpenToOthersIsWarnedAbout) {
  const struct {
    mode_t mode;
    const char* warning;  // the mode in the warning, or nothing
  } kCases[] = {{0600, nullptr}, {0400, nullptr}, {0644, "0644"}, {0640, "0640"}, {0602, "0602"}};
  const std::string path = (dir_ / "probe.key").string();
  std::ofstream(path) << "0123456789abcdef-server-key\n";
  for (const auto& c : kCases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto stop = Context::withCancel(Context::background());
    stop->cancel();
    std::ostringstream out, err;
    EXPECT_EQ(runProbeServer({"--listen", "127.0.0.1:0", "--key-file", path}, std::nullopt, out,
                             err, stop),
              0);
    if (c.warning) {
      EXPECT_EQ(err.str(),
                "vantor-probe-server: warning: users other than its owner have access "
                "to key file \"" +
                    path + "\" (mode " + c.warning + "); make it private with chmod 600\n");
    } else {
      EXPECT_EQ(err.str(), "") << c.mode;
    }
  }
}

TEST_F(KeyFilePermissions, AnUnreadableKeyFileSaysWhy) {
  const std::string folder = dir_.string();
  std::ostringstream out, err;
  EXPECT_EQ(runProbeServer({"--key-file", folder}, std::nullopt, out, err, Context::background()),
            2);
  EXPECT_EQ(err.str(),
            "vantor-probe-server: cannot read key file \"" + folder + "\": Is a directory\n");
}

}  // namespace
}  // namespace vantor
