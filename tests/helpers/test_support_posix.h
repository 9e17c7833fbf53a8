// Test support on POSIX systems: scoped environment changes and umask, the temporary folder's
// creation, permission bits, FIFOs, inheritable descriptors and waiting for a process that is
// not ours to end.
// Included by test_support.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::testing {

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

// A path from UTF-8 text, which is what file names are here.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(text);
}

// A new folder under the system's temporary folder, readable by its owner only; empty when
// none could be made.
inline std::filesystem::path makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Sets the process's umask for the life of the object, so that permission bits are predictable.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The permission bits (with the set-id and sticky bits) of `path` itself, not following a link;
// every bit set, which no expectation matches, when it cannot be examined.
inline unsigned permissionBits(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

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

// The file `path` open for reading through a descriptor that is not close-on-exec, so that
// every child would inherit it unless the one who starts it says otherwise.
class InheritableFile {
 public:
  explicit InheritableFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~InheritableFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // The descriptor's number as the helper's --handle takes it.
  std::string number() const { return std::to_string(fd_); }

 private:
  int fd_;
};

// True when the process `pid`, which need not be a child of this one, has ended by `timeout`.
// Zombies count as ended: what matters is that the program no longer runs.
inline bool processEnds(long long pid, std::chrono::milliseconds timeout) {
#if defined(SYS_pidfd_open) && !defined(VANTOR_PORTABLE_POSIX)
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
