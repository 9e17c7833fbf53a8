// Console services on POSIX terminals: the mode query, plain reads and the hidden line read.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "platform/hidden_line.h"

namespace vantor {
namespace {

Error errnoError(const char* what, int code) {
  return Error(std::string(what) + ": " + std::generic_category().message(code));
}

// What the signal handler needs to put the terminal back: written before the handler is
// installed and cleared after it is removed, so the handler only ever sees a complete record.
struct termios gSavedMode;
volatile std::sig_atomic_t gRestoreFd = -1;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM};

extern "C" void restoreTerminalAndEnd(int signo) {
  const int fd = gRestoreFd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gSavedMode);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  // The signal is blocked while this handler runs, so the raised copy stays pending and ends
  // the process by the default action the moment the handler returns.
  ::raise(signo);
}

// Installs the handler above for the prompt signals that are not ignored, and puts the
// previous handling back when destroyed.
class PromptSignalGuard {
 public:
  PromptSignalGuard(int fd, const struct termios& saved) {
    gSavedMode = saved;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gRestoreFd = fd;
    struct sigaction handler {};
    handler.sa_handler = restoreTerminalAndEnd;
    sigemptyset(&handler.sa_mask);
    for (int sig : kPromptSignals) sigaddset(&handler.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      const int sig = kPromptSignals[i];
      if (::sigaction(sig, nullptr, &previous_[i]) != 0) continue;
      // An ignored signal would not have ended the process, so it must not end it now.
      if ((previous_[i].sa_flags & SA_SIGINFO) == 0 && previous_[i].sa_handler == SIG_IGN) {
        continue;
      }
      installed_[i] = ::sigaction(sig, &handler, nullptr) == 0;
    }
  }

  ~PromptSignalGuard() {
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      if (installed_[i]) ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }
    gRestoreFd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  PromptSignalGuard(const PromptSignalGuard&) = delete;
  PromptSignalGuard& operator=(const PromptSignalGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kPromptSignals)]{};
  bool installed_[std::size(kPromptSignals)] = {};
};

Result<SecretBytes> collectHiddenLine(int fd) {
  HiddenLine typed;
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &b, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      secureWipe(&b, 1);
      return errnoError("read", code);
    }
    if (n == 0) {
      secureWipe(&b, 1);
      return typed.atEndOfInput();
    }
    if (typed.type(b)) break;
  }
  secureWipe(&b, 1);
  return typed.take();
}

}  // namespace

InputFile standardInput() { return InputFile{STDIN_FILENO}; }

bool isConsole(InputFile in) {
  struct termios mode {};
  return in.native >= 0 && in.native <= INT_MAX &&
         ::tcgetattr(static_cast<int>(in.native), &mode) == 0;
}

Result<std::size_t> readInput(InputFile in, void* buffer, std::size_t size) {
  if (in.native < 0 || in.native > INT_MAX) return errnoError("read", EBADF);
  if (size > static_cast<std::size_t>(SSIZE_MAX)) size = static_cast<std::size_t>(SSIZE_MAX);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(in.native), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errnoError("read", errno);
  }
}

Result<SecretBytes> readHiddenLine(InputFile in) {
  if (in.native < 0 || in.native > INT_MAX) return errnoError("tcgetattr", EBADF);
  const int fd = static_cast<int>(in.native);
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return errnoError("tcgetattr", errno);
  const int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return errnoError("dup", errno);

  // Enter is taken as the carriage return the key sends, so the input translations that
  // would turn it into a line feed (or drop it) are switched off with echo and line editing.
  // ISIG stays on so that the interrupt key still raises the interrupt signal.
  struct termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
  hidden.c_lflag |= ISIG;
  hidden.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  hidden.c_cc[VMIN] = 1;
  hidden.c_cc[VTIME] = 0;

  Result<SecretBytes> line = Error("");
  {
    PromptSignalGuard guard(dupFd, saved);
    if (::tcsetattr(dupFd, TCSANOW, &hidden) != 0) {
      line = errnoError("tcsetattr", errno);
    } else {
      line = collectHiddenLine(dupFd);
    }
    ::tcsetattr(dupFd, TCSANOW, &saved);
  }
  ::close(dupFd);
  return line;
}

}  // namespace vantor
