// Test support: the helper child's path and action list, scoped environment changes, temporary
// folders, FIFOs that wake a test thread, and waiting for a process that is not ours to end.
#pragma once

#ifdef _WIN32
#include "tests/helpers/test_support_windows.h"
#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::testing {

#ifndef VANTOR_CHILD_HELPER
#error "VANTOR_CHILD_HELPER must name the helper child program"
#endif

// The helper child program built with the tests.
inline std::string childHelperPath() { return VANTOR_CHILD_HELPER; }

// The environment variable from which the helper takes its actions when it stands in for
// another program, and the separator between them.
inline constexpr const char* kHelperActionsVariable = "VANTOR_HELPER_ACTIONS";

inline std::string helperActions(std::initializer_list<std::string> actions) {
  std::string joined;
  for (const auto& a : actions) {
    if (!joined.empty()) joined += '\x1f';
    joined += a;
  }
  return joined;
}

// Sets (or, with nothing, removes) one environment variable and restores it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `name` in this folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content,
                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write) {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    std::filesystem::permissions(file, perms);
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline constexpr std::filesystem::perms kExecutable = std::filesystem::perms::owner_all;

// A FIFO in `dir`. `waitForWriter` blocks until a process (the helper's --notify) opens it for
// writing and closes it again.
class Fifo {
 public:
  explicit Fifo(const std::filesystem::path& dir) : path_((dir / "notify.fifo").string()) {
    ::mkfifo(path_.c_str(), 0600);
  }
  const std::string& path() const { return path_; }
  void waitForWriter() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string path_;
};

// True when the process `pid`, which need not be a child of this one, has ended by `timeout`.
// Zombies count as ended: what matters is that the program no longer runs.
inline bool processEnds(long long pid, std::chrono::milliseconds timeout) {
#if defined(SYS_pidfd_open)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return n == 1;
#else
  // Without process descriptors a signal-0 probe is the only test; a zombie still answers it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (::kill(static_cast<pid_t>(pid), 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(10000);
  }
  return true;
#endif
}

}  // namespace vantor::testing

#endif  // _WIN32
