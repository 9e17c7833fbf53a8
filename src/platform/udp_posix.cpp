// The connected UDP socket on POSIX systems. Closing a descriptor does not wake a thread blocked
// on it, so waits are poll() calls on the socket and a wake pipe; on Linux a receive without a
// deadline blocks in recv itself, which skips a system call and the poll wake-up on the way to
// each datagram, and close() ends it by shutting the socket's receive side down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/udp.h"

namespace vantor {
namespace {

const char* const kClosedText = "use of closed network connection";

std::string errnoText(int err) { return std::system_category().message(err); }

// Sets close-on-exec and, with `nonBlocking`, non-blocking mode; false when either cannot be
// set. The socket itself stays blocking: each call says whether it may wait (MSG_DONTWAIT).
bool prepareDescriptor(int fd, bool nonBlocking) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return false;
  if (!nonBlocking) return true;
  const int flFlags = ::fcntl(fd, F_GETFL);
  return flFlags >= 0 && ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) >= 0;
}

// A datagram socket that is close-on-exec from its creation where the system allows it, so
// that a child started by another thread at that moment cannot inherit it.
int openDatagramSocket() {
#ifdef SOCK_CLOEXEC
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 || errno != EINVAL) return fd;
#endif
  return ::socket(AF_INET, SOCK_DGRAM, 0);
}

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

// Milliseconds for poll() until `deadline`, rounded up so that the wait never ends before the
// deadline and spins on it; -1 without a deadline.
int pollTimeout(std::optional<MonoTime> deadline) {
  if (!deadline) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monoNow()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

}  // namespace

Result<Ipv4Endpoint> resolveUdp4(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return Error("address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
    return Error("address " + std::string(address) + ": invalid port");
  }
  if (host.find(':') != std::string_view::npos) {
    return Error("address " + std::string(address) + ": no suitable address found");
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string hostText(host);
  const int rc = ::getaddrinfo(hostText.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found) ::freeaddrinfo(found);
    return Error("lookup " + hostText + ": " + ::gai_strerror(rc), ErrorKind::notFound);
  }
  Ipv4Endpoint endpoint;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::memcpy(endpoint.address.data(), &sa->sin_addr, endpoint.address.size());
  endpoint.port = static_cast<std::uint16_t>(portNumber);
  ::freeaddrinfo(found);
  return endpoint;
}

struct UdpConnection::Impl {
  int sock = -1;
  int wakeRead = -1;  // readable once close() has begun; never drained, so it stays readable
  int wakeWrite = -1;
  Ipv4Endpoint local;

  std::atomic<bool> closing{false};  // set as close() begins; read without the lock
  std::mutex mu;  // guards closed, users and released
  std::condition_variable idle;
  bool closed = false;
  bool released = false;  // the descriptors have been closed
  int users = 0;          // send and receive calls using the descriptors at this moment

  ~Impl() {
    closeQuietly(sock);
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
  }

  // Marks one send or receive as using the descriptors for as long as it lives; `entered` is
  // false once close() has begun, and the call must then not touch them.
  class Use {
   public:
    explicit Use(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.mu);
      entered = !impl_.closed;
      if (entered) ++impl_.users;
    }
    ~Use() {
      if (!entered) return;
      std::lock_guard lock(impl_.mu);
      if (--impl_.users == 0) impl_.idle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool entered = false;

   private:
    Impl& impl_;
  };
};

UdpConnection::UdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConnection::~UdpConnection() { close(); }

Result<std::unique_ptr<UdpConnection>> UdpConnection::connect(const Ipv4Endpoint& remote) {
  const std::string prefix = "dial udp " + remote.text() + ": ";
  auto impl = std::make_unique<Impl>();
  impl->sock = openDatagramSocket();
  if (impl->sock < 0 || !prepareDescriptor(impl->sock, false)) {
    return Error(prefix + errnoText(errno));
  }
  int fds[2];
  if (::pipe(fds) != 0) return Error(prefix + errnoText(errno));
  impl->wakeRead = fds[0];
  impl->wakeWrite = fds[1];
  if (!prepareDescriptor(impl->wakeRead, true) || !prepareDescriptor(impl->wakeWrite, true)) {
    return Error(prefix + errnoText(errno));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(remote.port);
  std::memcpy(&sa.sin_addr, remote.address.data(), remote.address.size());
  if (::connect(impl->sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Error(prefix + errnoText(errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(impl->sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Error(prefix + errnoText(errno));
  }
  std::memcpy(impl->local.address.data(), &bound.sin_addr, impl->local.address.size());
  impl->local.port = ntohs(bound.sin_port);
  return std::unique_ptr<UdpConnection>(new UdpConnection(std::move(impl)));
}

Ipv4Endpoint UdpConnection::localEndpoint() const { return impl_->local; }

Result<std::size_t> UdpConnection::send(std::span<const std::uint8_t> data) {
  Impl::Use use(*impl_);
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
  Impl::Use use(*impl_);
  if (!use.entered) return Error(kClosedText, ErrorKind::closed);
  for (;;) {
    int flags = MSG_DONTWAIT;
#ifdef __linux__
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
    if (impl_->closing.load()) return Error(kClosedText, ErrorKind::closed);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    // A datagram that poll() saw may be gone again (a checksum failure, say); wait anew.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    return ioError("read", err);
  }
}

void UdpConnection::close() {
  bool first = false;
  {
    std::lock_guard lock(impl_->mu);
    first = !impl_->closed;
    impl_->closed = true;
  }
  if (first) {
    impl_->closing.store(true);
    const char byte = 1;
    // The pipe is empty before the first close, so this one byte always fits.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wakeWrite, &byte, 1);
#ifdef __linux__
    // Ends a recv blocked in another thread. The descriptors stay open until no call uses them.
    ::shutdown(impl_->sock, SHUT_RD);
#endif
  }
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->users == 0; });
  if (impl_->released) return;
  impl_->released = true;
  // No call can use the descriptors any more, so they are released here, where a concurrent
  // close() waits on the lock until they are gone.
  closeQuietly(impl_->sock);
  closeQuietly(impl_->wakeRead);
  closeQuietly(impl_->wakeWrite);
}

}  // namespace vantor
