// The connected UDP socket on POSIX systems. Closing a descriptor does not wake a thread blocked
// on it, so waits are poll() calls on the socket and a wake pipe; on Linux a receive without a
// deadline blocks in recv itself, which skips a system call and the poll wake-up on the way to
// each datagram, and close() ends it by shutting the socket's receive side down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/posix_features.h"
#include "platform/socket_support.h"
#include "platform/socket_support_posix.h"
#include "platform/udp.h"

namespace vantor {
namespace {

using namespace sockets;

// Errors by which the system reports an ICMP message that came back for an earlier datagram of
// a connected socket; the socket itself is fine.
bool isIcmpReport(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
         err == ECONNRESET;
}

Error ioError(const char* op, int err) {
  return Error(std::string(op) + " udp: " + errnoText(err),
               isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
}

}  // namespace

struct UdpConnection::Impl {
  int sock = -1;
  int wakeRead = -1;  // readable once close() has begun; never drained, so it stays readable
  int wakeWrite = -1;
  Ipv4Endpoint local;

  CallGate gate;

  ~Impl() {
    closeQuietly(sock);
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
  }
};

UdpConnection::UdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConnection::~UdpConnection() { close(); }

Result<std::unique_ptr<UdpConnection>> UdpConnection::connect(const Ipv4Endpoint& remote) {
  const std::string prefix = "dial udp " + remote.text() + ": ";
  auto impl = std::make_unique<Impl>();
  impl->sock = openDatagramSocket();
  if (impl->sock < 0 || !openWakePipe(impl->wakeRead, impl->wakeWrite)) {
    return Error(prefix + errnoText(errno));
  }
  const auto bound = attachSocket(impl->sock, remote, ::connect);
  if (!bound) return Error(prefix + errnoText(errno));
  impl->local = *bound;
  return std::unique_ptr<UdpConnection>(new UdpConnection(std::move(impl)));
}

Ipv4Endpoint UdpConnection::localEndpoint() const { return impl_->local; }

Result<std::size_t> UdpConnection::send(std::span<const std::uint8_t> data) {
  CallGate::Use use(impl_->gate);
  if (!use.entered) return Error(kClosedText, ErrorKind::closed);
  for (;;) {
    const ssize_t n = ::send(impl_->sock, data.data(), data.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return ioError("write", err);
    pollfd fds[2] = {{impl_->sock, POLLOUT, 0}, {impl_->wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return ioError("write", errno);
    if (fds[1].revents != 0) return Error(kClosedText, ErrorKind::closed);
  }
}

Result<std::size_t> UdpConnection::receive(std::span<std::uint8_t> buffer,
                                           std::optional<MonoTime> deadline) {
  CallGate::Use use(impl_->gate);
  if (!use.entered) return Error(kClosedText, ErrorKind::closed);
  for (;;) {
    int flags = MSG_DONTWAIT;
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
    if (!deadline) {
      flags = 0;
    } else
#endif
    {
      pollfd fds[2] = {{impl_->sock, POLLIN, 0}, {impl_->wakeRead, POLLIN, 0}};
      const int ready = ::poll(fds, 2, pollTimeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ioError("read", errno);
      }
      if (fds[1].revents != 0) return Error(kClosedText, ErrorKind::closed);
      if (ready == 0) {
        if (deadline && monoNow() >= *deadline) return Error("i/o timeout", ErrorKind::timeout);
        continue;
      }
    }
    const ssize_t n = ::recv(impl_->sock, buffer.data(), buffer.size(), flags);
    // close() shuts the receive side down, after which recv returns 0 at once.
    if (impl_->gate.closing()) return Error(kClosedText, ErrorKind::closed);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    // A datagram that poll() saw may be gone again (a checksum failure, say); wait anew.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    return ioError("read", err);
  }
}

void UdpConnection::close() {
  if (impl_->gate.beginClose()) {
    signalWakePipe(impl_->wakeWrite);
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
    // Ends a recv blocked in another thread. The descriptors stay open until no call uses them.
    ::shutdown(impl_->sock, SHUT_RD);
#endif
  }
  // No call can use the descriptors any more once the gate is idle, so they are released then;
  // a concurrent close() returns once they are gone.
  impl_->gate.releaseWhenIdle([&] {
    closeQuietly(impl_->sock);
    closeQuietly(impl_->wakeRead);
    closeQuietly(impl_->wakeWrite);
  });
}

}  // namespace vantor
