// The bound UDP server socket on POSIX systems. A wait with an exact deadline is a poll() on the
// socket and a wake pipe; on Linux a wait without one (or with a coarse one) blocks in the
// receive itself, bounded by a receive timeout set once, which skips a system call and the poll
// wake-up on the way to each datagram, and wake() ends it by shutting the socket's receive side
// down. Linux takes and sends batches of datagrams in one call each (recvmmsg, sendmmsg). On a
// socket bound to 0.0.0.0 each datagram's local address is asked for (IP_PKTINFO, or
// IP_RECVDSTADDR on the BSDs) and a reply can name the address it leaves from.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

namespace {

// Datagrams taken or sent in one system call at most.
constexpr std::size_t kMaxBatch = 64;

#if defined(IP_PKTINFO)
constexpr int kDestinationOption = IP_PKTINFO;
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));
#elif defined(IP_RECVDSTADDR)
constexpr int kDestinationOption = IP_RECVDSTADDR;
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in_addr));
#else
constexpr int kDestinationOption = 0;
constexpr std::size_t kControlSize = 0;
#endif

// Room for one datagram's control message; aligned as the system's headers require.
struct alignas(cmsghdr) ControlBuffer {
  unsigned char bytes[kControlSize > 0 ? kControlSize : 1];
};

// The local address of a received datagram from its control messages; all zero when none.
std::array<std::uint8_t, 4> destinationOf(msghdr& msg) {
  std::array<std::uint8_t, 4> to{};
  if (msg.msg_controllen == 0) return to;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != kDestinationOption) continue;
#if defined(IP_PKTINFO)
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    std::memcpy(to.data(), &info.ipi_addr, to.size());
#elif defined(IP_RECVDSTADDR)
    std::memcpy(to.data(), CMSG_DATA(c), to.size());
#endif
  }
  return to;
}

// Adds to `msg` the control message that makes a datagram leave from `from`.
void setSource(msghdr& msg, ControlBuffer& control, const std::array<std::uint8_t, 4>& from) {
#if defined(IP_PKTINFO) || defined(IP_SENDSRCADDR)
  std::memset(&control, 0, sizeof control);
  msg.msg_control = control.bytes;
  msg.msg_controllen = kControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
#if defined(IP_PKTINFO)
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  std::memcpy(&info.ipi_spec_dst, from.data(), from.size());
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
#else
  c->cmsg_type = IP_SENDSRCADDR;
  c->cmsg_len = CMSG_LEN(sizeof(in_addr));
  std::memcpy(CMSG_DATA(c), from.data(), from.size());
#endif
#else
  (void)msg;
  (void)control;
  (void)from;
#endif
}

bool isAny(const std::array<std::uint8_t, 4>& address) {
  return address == std::array<std::uint8_t, 4>{};
}

}  // namespace

struct UdpServerSocket::Impl {
  int sock = -1;
  int wakeRead = -1;  // readable once wake() has run; never drained, so it stays readable
  int wakeWrite = -1;
  std::atomic<bool> woken{false};
  Ipv4Endpoint local;
  bool asksDestination = false;    // bound to 0.0.0.0 and told to report each local address
  bool receiveTimeoutSet = false;  // SO_RCVTIMEO is kCoarseSlack

  // The receiving thread's batch headers.
  std::array<sockaddr_in, kMaxBatch> senders{};
  std::array<iovec, kMaxBatch> vectors{};
  std::array<ControlBuffer, kMaxBatch> controls{};
#if defined(VANTOR_HAS_MMSG)
  std::array<mmsghdr, kMaxBatch> headers{};
#endif

  ~Impl() {
    closeQuietly(sock);
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
  }

  // Prepares header `i` to receive into `buffer`.
  msghdr& prepare(std::size_t i, std::span<std::uint8_t> buffer, msghdr& msg) {
    vectors[i] = iovec{buffer.data(), buffer.size()};
    msg = msghdr{};
    msg.msg_name = &senders[i];
    msg.msg_namelen = sizeof senders[i];
    msg.msg_iov = &vectors[i];
    msg.msg_iovlen = 1;
    if (asksDestination) {
      msg.msg_control = controls[i].bytes;
      msg.msg_controllen = kControlSize;
    }
    return msg;
  }

  Datagram datagramOf(std::size_t i, msghdr& msg, std::size_t size) {
    Datagram d;
    d.size = size;
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    d.from = fromSockaddr(senders[i]);
    d.to = asksDestination ? destinationOf(msg) : local.address;
    return d;
  }
};

UdpServerSocket::UdpServerSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpServerSocket::~UdpServerSocket() = default;

Result<std::unique_ptr<UdpServerSocket>> UdpServerSocket::bind(const Ipv4Endpoint& local,
                                                               BindOptions options) {
  const std::string prefix = "listen udp " + local.text() + ": ";
  auto impl = std::make_unique<Impl>();
  impl->sock = openDatagramSocket();
  if (impl->sock < 0 || !openWakePipe(impl->wakeRead, impl->wakeWrite)) {
    return Error(prefix + errnoText(errno));
  }
  const int on = 1;
  if (options.shared) {
#ifdef SO_REUSEPORT
    if (::setsockopt(impl->sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return Error(prefix + errnoText(errno));
    }
#else
    return Error(prefix + "the system cannot share a port among sockets");
#endif
  }
  if (options.receiveBuffer > 0) {
    // Best effort: the system caps the size, and receiveBufferSize() tells what it gave.
    const int bytes = static_cast<int>(std::min<std::size_t>(options.receiveBuffer, 1 << 30));
    ::setsockopt(impl->sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (isAny(local.address) && kDestinationOption != 0) {
    if (::setsockopt(impl->sock, IPPROTO_IP, kDestinationOption, &on, sizeof on) != 0) {
      return Error(prefix + errnoText(errno));
    }
    impl->asksDestination = true;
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

std::size_t UdpServerSocket::receiveBufferSize() const {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  if (::getsockopt(impl_->sock, SOL_SOCKET, SO_RCVBUF, &bytes, &size) != 0 || bytes < 0) return 0;
#ifdef __linux__
  bytes /= 2;  // Linux doubles the size asked for, the other half being its own bookkeeping
#endif
  return static_cast<std::size_t>(bytes);
}

Result<UdpServerSocket::Datagram> UdpServerSocket::receiveFrom(std::span<std::uint8_t> buffer,
                                                               std::optional<MonoTime> deadline,
                                                               Deadline precision) {
  Slot slot{buffer, {}};
  auto got = receiveBatch(std::span<Slot>(&slot, 1), deadline, precision);
  if (!got) return got.error();
  return slot.datagram;
}

Result<std::size_t> UdpServerSocket::receiveBatch(std::span<Slot> slots,
                                                  std::optional<MonoTime> deadline,
                                                  [[maybe_unused]] Deadline precision) {
  Impl& im = *impl_;
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  for (;;) {
    if (im.woken.load()) return Error(kClosedText, ErrorKind::closed);
    int flags = MSG_DONTWAIT;
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
    if ((!deadline || precision == Deadline::coarse) && (!deadline || monoNow() < *deadline)) {
      // The wait happens in the receive, bounded by a receive timeout that is set once: a
      // coarse deadline is kept to within that timeout, without a system call per receive.
      flags = 0;
      if (!im.receiveTimeoutSet) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kCoarseSlack);
        const timeval tv{0, static_cast<suseconds_t>(us.count())};
        if (::setsockopt(im.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
          return Error("read udp: " + errnoText(errno));
        }
        im.receiveTimeoutSet = true;
      }
    } else
#endif
    {
      pollfd fds[2] = {{im.sock, POLLIN, 0}, {im.wakeRead, POLLIN, 0}};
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
    std::size_t got = 0;
    int err = 0;
#if defined(VANTOR_HAS_MMSG)
    for (std::size_t i = 0; i < count; ++i) {
      im.prepare(i, slots[i].buffer, im.headers[i].msg_hdr);
      im.headers[i].msg_len = 0;
    }
    // MSG_WAITFORONE: wait (when the call may) for the first datagram only, then take what waits.
    const int n = ::recvmmsg(im.sock, im.headers.data(), static_cast<unsigned>(count),
                             flags | MSG_WAITFORONE, nullptr);
    if (n < 0) {
      err = errno;
    } else {
      got = static_cast<std::size_t>(n);
      for (std::size_t i = 0; i < got; ++i) {
        slots[i].datagram = im.datagramOf(i, im.headers[i].msg_hdr, im.headers[i].msg_len);
      }
    }
#else
    for (std::size_t i = 0; i < count; ++i) {
      msghdr msg;
      im.prepare(i, slots[i].buffer, msg);
      const ssize_t n = ::recvmsg(im.sock, &msg, i == 0 ? flags : MSG_DONTWAIT);
      if (n < 0) {
        if (i == 0) err = errno;
        break;
      }
      slots[i].datagram = im.datagramOf(i, msg, static_cast<std::size_t>(n));
      ++got;
    }
#endif
    // wake() shuts the receive side down, after which the receive returns at once.
    if (im.woken.load()) return Error(kClosedText, ErrorKind::closed);
    if (got > 0) return got;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == 0) {
      // Nothing came in time, or a datagram that poll() saw is gone again (a checksum
      // failure, say): end at the deadline, else wait anew.
      if (deadline && monoNow() >= *deadline) return Error("i/o timeout", ErrorKind::timeout);
      continue;
    }
    if (err == ECONNREFUSED) return Error("read udp: " + errnoText(err), ErrorKind::refused);
    return Error("read udp: " + errnoText(err));
  }
}

Status UdpServerSocket::sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to) {
  const sockaddr_in sa = toSockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(impl_->sock, data.data(), data.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return Status();
    const int err = errno;
    if (err == EINTR) continue;
    const std::string text = "write udp " + to.text() + ": " + errnoText(err);
    return Error(text, err == ECONNREFUSED ? ErrorKind::refused : ErrorKind::other);
  }
}

std::size_t UdpServerSocket::sendBatch(std::span<const Outgoing> datagrams) {
  std::size_t sent = 0;
  while (!datagrams.empty()) {
    const std::size_t count = std::min(datagrams.size(), kMaxBatch);
    std::array<sockaddr_in, kMaxBatch> names;
    std::array<iovec, kMaxBatch> vectors;
    std::array<ControlBuffer, kMaxBatch> controls;
    std::array<msghdr, kMaxBatch> messages;
    for (std::size_t i = 0; i < count; ++i) {
      const Outgoing& d = datagrams[i];
      names[i] = toSockaddr(d.to);
      vectors[i] = iovec{const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
      msghdr& msg = messages[i];
      msg = msghdr{};
      msg.msg_name = &names[i];
      msg.msg_namelen = sizeof names[i];
      msg.msg_iov = &vectors[i];
      msg.msg_iovlen = 1;
      if (impl_->asksDestination && !isAny(d.from)) setSource(msg, controls[i], d.from);
    }
    std::size_t done = 0;
#if defined(VANTOR_HAS_MMSG)
    std::array<mmsghdr, kMaxBatch> headers;
    for (std::size_t i = 0; i < count; ++i) headers[i] = mmsghdr{messages[i], 0};
    while (done < count) {
      const int n = ::sendmmsg(impl_->sock, headers.data() + done,
                               static_cast<unsigned>(count - done), MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        ++done;  // the first one failed: it is lost, as it could be on the network
      }
    }
#else
    for (; done < count; ++done) {
      ssize_t n;
      do {
        n = ::sendmsg(impl_->sock, &messages[done], MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) ++sent;
    }
#endif
    datagrams = datagrams.subspan(count);
  }
  return sent;
}

void UdpServerSocket::wake() {
  if (impl_->woken.exchange(true)) return;
  signalWakePipe(impl_->wakeWrite);
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
  // Ends a receive blocked in another thread (it returns at once). Linux does this for
  // unconnected sockets too, though it reports ENOTCONN for them.
  ::shutdown(impl_->sock, SHUT_RD);
#endif
}

}  // namespace vantor
