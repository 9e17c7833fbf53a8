// The bound UDP server socket on POSIX systems. A wait with an exact deadline is a poll() on the
// socket and a wake pipe; on Linux a wait without one (or with a coarse one) blocks in recvmsg
// itself, which skips a system call and the poll wake-up on the way to each datagram, and
// wake() ends it by shutting the socket's receive side down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/posix_features.h"
#include "platform/socket_support.h"
#include "platform/socket_support_posix.h"
#include "platform/udp_server.h"

namespace vantor {

using namespace sockets;

struct UdpServerSocket::Impl {
  int sock = -1;
  int wakeRead = -1;  // readable once wake() has run; never drained, so it stays readable
  int wakeWrite = -1;
  std::atomic<bool> woken{false};
  Ipv4Endpoint local;
  long long receiveTimeoutUs = 0;  // the SO_RCVTIMEO in force; 0: none

  ~Impl() {
    closeQuietly(sock);
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
  }
};

UdpServerSocket::UdpServerSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpServerSocket::~UdpServerSocket() = default;

Result<std::unique_ptr<UdpServerSocket>> UdpServerSocket::bind(const Ipv4Endpoint& local) {
  const std::string prefix = "listen udp " + local.text() + ": ";
  auto impl = std::make_unique<Impl>();
  impl->sock = openDatagramSocket();
  if (impl->sock < 0 || !openWakePipe(impl->wakeRead, impl->wakeWrite)) {
    return Error(prefix + errnoText(errno));
  }
  const auto bound = attachSocket(impl->sock, local, ::bind);
  if (!bound) return Error(prefix + errnoText(errno));
  impl->local = *bound;
  return std::unique_ptr<UdpServerSocket>(new UdpServerSocket(std::move(impl)));
}

namespace {

// poll() until `deadline`. Delayed echoes are served at this deadline, so where the system has
// a nanosecond wait (ppoll) it is used: poll()'s whole milliseconds, rounded up so as never to
// wake early, would add half a millisecond on average to every delayed echo.
int waitReadable(pollfd (&fds)[2], std::optional<MonoTime> deadline) {
#if defined(VANTOR_HAS_PPOLL)
  if (deadline) {
    const auto left = std::max<Nanos>(Nanos(0), *deadline - monoNow());
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
    return ::ppoll(fds, 2, &ts, nullptr);
  }
  return ::ppoll(fds, 2, nullptr, nullptr);
#else
  return ::poll(fds, 2, pollTimeout(deadline));
#endif
}

}  // namespace

Ipv4Endpoint UdpServerSocket::localEndpoint() const { return impl_->local; }

namespace {

// One recvmsg; `flags` holds MSG_DONTWAIT unless the call may wait. Returns the byte count, or
// -1 with errno set.
ssize_t receiveOnce(int sock, std::span<std::uint8_t> buffer, int flags, sockaddr_in& from,
                    bool& truncated) {
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(sock, &msg, flags);
  truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
  return n;
}

}  // namespace

Result<UdpServerSocket::Datagram> UdpServerSocket::receiveFrom(
    std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline,
    [[maybe_unused]] Deadline precision) {
  for (;;) {
    if (impl_->woken.load()) return Error(kClosedText, ErrorKind::closed);
    int flags = MSG_DONTWAIT;
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
    if (!deadline || precision == Deadline::coarse) {
      // The wait happens in recvmsg, bounded by SO_RCVTIMEO (whole timer ticks, rounded up:
      // the coarse deadline). A deadline already passed still takes a datagram that waits.
      long long timeoutUs = 0;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - monoNow());
        timeoutUs = std::clamp<long long>(left.count(), 0, 86'400'000'000LL);
      }
      if (!deadline || timeoutUs > 0) {
        flags = 0;
        if (timeoutUs != impl_->receiveTimeoutUs) {
          const timeval tv{static_cast<time_t>(timeoutUs / 1'000'000),
                           static_cast<suseconds_t>(timeoutUs % 1'000'000)};
          if (::setsockopt(impl_->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            return Error("read udp: " + errnoText(errno));
          }
          impl_->receiveTimeoutUs = timeoutUs;
        }
      }
    } else
#endif
    {
      pollfd fds[2] = {{impl_->sock, POLLIN, 0}, {impl_->wakeRead, POLLIN, 0}};
      const int ready = waitReadable(fds, deadline);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Error("read udp: " + errnoText(errno));
      }
      if (fds[1].revents != 0) return Error(kClosedText, ErrorKind::closed);
      if (ready == 0) {
        if (deadline && monoNow() >= *deadline) return Error("i/o timeout", ErrorKind::timeout);
        continue;
      }
    }
    sockaddr_in from{};
    bool truncated = false;
    const ssize_t n = receiveOnce(impl_->sock, buffer, flags, from, truncated);
    // wake() shuts the receive side down, after which recvmsg returns 0 at once.
    if (impl_->woken.load()) return Error(kClosedText, ErrorKind::closed);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Nothing came in time, or a datagram that poll() saw is gone again (a checksum
        // failure, say): end at the deadline, else wait anew.
        if (deadline && monoNow() >= *deadline) return Error("i/o timeout", ErrorKind::timeout);
        continue;
      }
      if (err == ECONNREFUSED) return Error("read udp: " + errnoText(err), ErrorKind::refused);
      return Error("read udp: " + errnoText(err));
    }
    Datagram datagram;
    datagram.size = static_cast<std::size_t>(n);
    datagram.truncated = truncated;
    datagram.from = fromSockaddr(from);
    return datagram;
  }
}

MaybeError UdpServerSocket::sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to) {
  const sockaddr_in sa = toSockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(impl_->sock, data.data(), data.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return std::nullopt;
    const int err = errno;
    if (err == EINTR) continue;
    const std::string text = "write udp " + to.text() + ": " + errnoText(err);
    return Error(text, err == ECONNREFUSED ? ErrorKind::refused : ErrorKind::other);
  }
}

void UdpServerSocket::wake() {
  if (impl_->woken.exchange(true)) return;
  signalWakePipe(impl_->wakeWrite);
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
  // Ends a recvmsg blocked in another thread (it returns 0). Linux does this for unconnected
  // sockets too, though it reports ENOTCONN for them.
  ::shutdown(impl_->sock, SHUT_RD);
#endif
}

}  // namespace vantor
