// Descriptor helpers shared by the POSIX UDP sockets.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/posix_features.h"

namespace vantor::sockets {

inline std::string errnoText(int err) { return std::system_category().message(err); }

// Sets close-on-exec and, with `nonBlocking`, non-blocking mode; false when either cannot be
// set. Sockets stay blocking: each call says whether it may wait (MSG_DONTWAIT).
inline bool prepareDescriptor(int fd, bool nonBlocking) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return false;
  if (!nonBlocking) return true;
  const int flFlags = ::fcntl(fd, F_GETFL);
  return flFlags >= 0 && ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) >= 0;
}

// An IPv4 datagram socket, close-on-exec from its creation where the system allows it (so
// that a child started by another thread at that moment cannot inherit it), else right after.
// -1 with errno set on failure.
inline int openDatagramSocket() {
#if defined(VANTOR_HAS_SOCK_CLOEXEC)
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 || errno != EINVAL) return fd;
#endif
  const int fd2 = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd2 >= 0 && !prepareDescriptor(fd2, false)) {
    const int err = errno;
    ::close(fd2);
    errno = err;
    return -1;
  }
  return fd2;
}

// A pipe whose read end becomes readable, for good, once one byte is written: the wake-up of
// a thread waiting in poll(). Both ends close-on-exec and non-blocking; false with errno set.
inline bool openWakePipe(int& readFd, int& writeFd) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  readFd = fds[0];
  writeFd = fds[1];
  return prepareDescriptor(readFd, true) && prepareDescriptor(writeFd, true);
}

// Writes the one wake-up byte. The pipe is empty before the first wake-up, so it always fits.
inline void signalWakePipe(int writeFd) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(writeFd, &byte, 1);
}

// Milliseconds for poll() until `deadline`, rounded up so that the wait never ends before the
// deadline and spins on it; -1 without a deadline.
inline int pollTimeout(std::optional<MonoTime> deadline) {
  if (!deadline) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monoNow()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

inline void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace vantor::sockets
