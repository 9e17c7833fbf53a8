// The helper child's system calls on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/helpers/child_helper.h"

// Performs the helper's actions through unbuffered system calls on descriptors 0, 1 and 2, so text
// is already delivered when the process is then killed, stopped or left hanging. One write loop
// carries the output, including the process ids that the stop and grandchild actions announce. A
// failed write or spawn ends the process on the spot, while an unreadable file or FIFO is handed
// back for the caller to judge.
extern char** environ;

namespace helper {

std::vector<std::string> commandArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void writeAll(Stream stream, const char* data, std::size_t size) {
  const int fd = stream == Stream::out ? 1 : 2;
  while (size > 0) {
    // A pipe may accept only part of the data, so the loop advances by n and tries again; an
    // interrupted call has written nothing and is repeated.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(98);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void hang() {
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

void endBySignal(int number) {
  ::kill(::getpid(), number);
  // Reached when the signal is ignored, handled or still pending; keeps the promise not to return.
  hang();
}

void stopSelf() {
  const std::string pid = std::to_string(::getpid()) + "\n";
  writeAll(Stream::out, pid.data(), pid.size());
  ::kill(::getpid(), SIGSTOP);
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string openDescriptors() {
  rlimit lim{};
  long maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<long>(lim.rlim_cur);
  }
  // Bounds the probing below, since each number costs a system call; an unlimited or unknown limit
  // leaves 1024.
  if (maxFd > 65536) maxFd = 65536;
  std::string fds = "[";
  for (int fd = 0; fd < maxFd; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds += (fds.size() > 1 ? "," : "") + std::to_string(fd);
  }
  return fds + "]";
}

bool standardInputIsNullDevice() {
  struct stat in {};
  struct stat null {};
  // st_rdev identifies a device only for device files, so the character device test comes first.
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

void startGrandchild(const char* self) {
  char hangFlag[] = "--hang";
  std::string path = self;
  char* argv[] = {path.data(), hangFlag, nullptr};
  pid_t pid = -1;
  // Null file actions let the copy inherit descriptors 1 and 2, which keeps the reader from seeing
  // end of file.
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) std::_Exit(97);
  const std::string line = "grandchild " + std::to_string(pid) + "\n";
  writeAll(Stream::err, line.data(), line.size());
}

std::optional<std::string> fileContent(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool notify(const std::string& path) {
  // Blocks until a reader has the FIFO open.
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string descriptorState(long long number) {
  if (number < 0 || number > 65535 || ::fcntl(static_cast<int>(number), F_GETFD) == -1) {
    return "closed\n";
  }
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(number);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminator, so n alone gives the length.
  if (n <= 0) return "open ?\n";
  return "open " + std::string(target, static_cast<std::size_t>(n)) + "\n";
}

}  // namespace helper
