// The UDP socket on POSIX systems. Closing a descriptor does not wake a thread blocked on it, so
// close() writes a wake-up pipe that every wait polls beside the socket. On Linux a wait without
// a deadline (or with a coarse one) blocks in the receive itself, bounded by a receive timeout
// set once where a coarse deadline asks for it, which skips a system call and the poll wake-up
// on the way to each datagram; there close() also shuts the socket's receive side down, which
// ends such a receive at once, connected or not. Linux takes and sends batches of datagrams in
// one call each (recvmmsg, sendmmsg). On a socket bound to 0.0.0.0 each datagram's local address
// is asked for (IP_PKTINFO, or IP_RECVDSTADDR on the BSDs) and a reply can name the address it
// leaves from. A connected socket asks for each datagram's receive stamp (SO_TIMESTAMPNS on Linux,
// SO_TIMESTAMP elsewhere), which the system takes when the datagram arrives, however late the
// receiving thread runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/posix_features.h"
#include "platform/socket_support.h"
#include "platform/udp_socket.h"

namespace vantor {

using namespace sockets;

namespace {

// Datagrams taken or sent in one system call at most.
constexpr std::size_t kMaxBatch = 64;

std::string errnoText(int err) { return std::system_category().message(err); }

// Errors by which the system reports an ICMP message that came back for an earlier datagram;
// the socket itself is fine.
bool isIcmpReport(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
         err == ECONNRESET;
}

Error ioError(const std::string& what, int err) {
  return Error(what + ": " + errnoText(err),
               isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
}

Error closedError() { return Error(kClosedText, ErrorKind::closed); }

// Sets close-on-exec and, with `nonBlocking`, non-blocking mode; false when either cannot be
// set. Sockets stay blocking: each call says whether it may wait (MSG_DONTWAIT).
bool prepareDescriptor(int fd, bool nonBlocking) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return false;
  if (!nonBlocking) return true;
  const int flFlags = ::fcntl(fd, F_GETFL);
  return flFlags >= 0 && ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) >= 0;
}

// An IPv4 datagram socket, close-on-exec from its creation where the system allows it (so
// that a child started by another thread at that moment cannot inherit it), else right after.
// -1 with errno set on failure.
int openDatagramSocket() {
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

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// poll() on the socket and the wake-up pipe until `deadline`. Delayed echoes are served at
// this deadline, so where the system has a nanosecond wait (ppoll) it is used: poll()'s whole
// milliseconds, rounded up so as never to wake early, would add half a millisecond on average
// to every delayed echo.
int waitReady(pollfd (&fds)[2], std::optional<MonoTime> deadline) {
#if defined(VANTOR_HAS_PPOLL)
  if (deadline) {
    const auto left = std::max<Nanos>(Nanos(0), *deadline - monoNow());
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
    return ::ppoll(fds, 2, &ts, nullptr);
  }
  return ::ppoll(fds, 2, nullptr, nullptr);
#else
  int timeout = -1;
  if (deadline) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monoNow()).count();
    timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
  }
  return ::poll(fds, 2, timeout);
#endif
}

#if defined(IP_PKTINFO)
constexpr int kDestinationOption = IP_PKTINFO;
constexpr std::size_t kDestinationSize = CMSG_SPACE(sizeof(in_pktinfo));
#elif defined(IP_RECVDSTADDR)
constexpr int kDestinationOption = IP_RECVDSTADDR;
constexpr std::size_t kDestinationSize = CMSG_SPACE(sizeof(in_addr));
#else
constexpr int kDestinationOption = 0;
constexpr std::size_t kDestinationSize = 0;
#endif

#if defined(VANTOR_HAS_TIMESTAMPNS)
constexpr int kStampOption = SO_TIMESTAMPNS;
constexpr int kStampMessage = SCM_TIMESTAMPNS;
constexpr std::size_t kStampSize = CMSG_SPACE(sizeof(timespec));
#elif defined(SO_TIMESTAMP)
constexpr int kStampOption = SO_TIMESTAMP;
constexpr int kStampMessage = SCM_TIMESTAMP;
constexpr std::size_t kStampSize = CMSG_SPACE(sizeof(timeval));
#else
constexpr int kStampOption = 0;
constexpr int kStampMessage = 0;
constexpr std::size_t kStampSize = 0;
#endif

// Control bytes for one datagram: its local address or its receive stamp (a socket asks for one
// of them), and a second message as room to spare.
constexpr std::size_t kControlSize = kDestinationSize + kStampSize;

// Room for one datagram's control messages; aligned as the system's headers require.
struct alignas(cmsghdr) ControlBuffer {
  unsigned char bytes[kControlSize > 0 ? kControlSize : 1];
};

// The receive stamp among a datagram's control messages; none when the system gave none.
std::optional<Instant> stampOf(msghdr& msg) {
  if (msg.msg_controllen == 0 || kStampOption == 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != kStampMessage) continue;
#if defined(VANTOR_HAS_TIMESTAMPNS)
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
    timeval tv;
    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
    const std::int64_t ns =
        static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 + std::int64_t{tv.tv_usec} * 1000;
#endif
    // A zero stamp is what a system that stamped nothing leaves.
    if (ns == 0) return std::nullopt;
    return Instant::fromUnixNanos(ns);
  }
  return std::nullopt;
}

// The local address of a received datagram from its control messages; all zero when none.
Ipv4Address destinationOf(msghdr& msg) {
  Ipv4Address to{};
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
void setSource(msghdr& msg, ControlBuffer& control, const Ipv4Address& from) {
#if defined(IP_PKTINFO) || defined(IP_SENDSRCADDR)
  std::memset(&control, 0, sizeof control);
  msg.msg_control = control.bytes;
  msg.msg_controllen = kDestinationSize;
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

}  // namespace

struct UdpSocket::Impl {
  int sock = -1;
  int wakeRead = -1;  // readable once close() has begun; never drained, so it stays readable
  int wakeWrite = -1;
  Ipv4Endpoint local;
  bool asksDestination = false;    // bound to 0.0.0.0 and told to report each local address
  bool asksStamp = false;          // connected and told to stamp each arrival
  bool receiveTimeoutSet = false;  // SO_RCVTIMEO is kCoarseSlack; the receiving thread's

  CallGate gate;

  // The receiving thread's batch headers.
  std::array<sockaddr_in, kMaxBatch> senders{};
  std::array<iovec, kMaxBatch> vectors{};
  std::array<ControlBuffer, kMaxBatch> controls{};
#if defined(VANTOR_HAS_MMSG)
  std::array<mmsghdr, kMaxBatch> headers{};
#endif

  ~Impl() { release(); }

  // Closes the descriptors; runs once no call uses them.
  void release() {
    closeQuietly(sock);
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
  }

  // The socket with its wake-up pipe; the error is the system's text after `prefix`.
  Status open(const std::string& prefix) {
    sock = openDatagramSocket();
    if (sock < 0) return Error(prefix + errnoText(errno));
    int fds[2];
    if (::pipe(fds) != 0) return Error(prefix + errnoText(errno));
    wakeRead = fds[0];
    wakeWrite = fds[1];
    if (!prepareDescriptor(wakeRead, true) || !prepareDescriptor(wakeWrite, true)) {
      return Error(prefix + errnoText(errno));
    }
    return Status();
  }

  // Prepares header `i` to receive into `buffer`.
  msghdr& prepare(std::size_t i, std::span<std::uint8_t> buffer, msghdr& msg) {
    vectors[i] = iovec{buffer.data(), buffer.size()};
    msg = msghdr{};
    msg.msg_name = &senders[i];
    msg.msg_namelen = sizeof senders[i];
    msg.msg_iov = &vectors[i];
    msg.msg_iovlen = 1;
    if (asksDestination || asksStamp) {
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
    if (asksStamp) d.stamp = stampOf(msg);
    return d;
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() { close(); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::connect(const Ipv4Endpoint& remote) {
  const std::string prefix = "dial udp " + remote.text() + ": ";
  auto impl = std::make_unique<Impl>();
  if (Status opened = impl->open(prefix); !opened.ok()) return std::move(opened).error();
  if (kStampOption != 0) {
    // Best effort: without stamps, round trips end when the receiving thread runs.
    const int on = 1;
    impl->asksStamp = ::setsockopt(impl->sock, SOL_SOCKET, kStampOption, &on, sizeof on) == 0;
  }
  const auto bound = attachSocket(impl->sock, remote, ::connect);
  if (!bound) return Error(prefix + errnoText(errno));
  impl->local = *bound;
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const Ipv4Endpoint& local, BindOptions options) {
  const std::string prefix = "listen udp " + local.text() + ": ";
  auto impl = std::make_unique<Impl>();
  if (Status opened = impl->open(prefix); !opened.ok()) return std::move(opened).error();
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
  if (isAnyAddress(local.address) && kDestinationOption != 0) {
    if (::setsockopt(impl->sock, IPPROTO_IP, kDestinationOption, &on, sizeof on) != 0) {
      return Error(prefix + errnoText(errno));
    }
    impl->asksDestination = true;
  }
  const auto bound = attachSocket(impl->sock, local, ::bind);
  if (!bound) return Error(prefix + errnoText(errno));
  impl->local = *bound;
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Ipv4Endpoint UdpSocket::localEndpoint() const { return impl_->local; }

std::size_t UdpSocket::receiveBufferSize() const {
  CallGate::Pass<Impl> pass(*impl_);
  if (!pass.entered) return 0;
  int bytes = 0;
  socklen_t size = sizeof bytes;
  if (::getsockopt(impl_->sock, SOL_SOCKET, SO_RCVBUF, &bytes, &size) != 0 || bytes < 0) return 0;
#ifdef __linux__
  bytes /= 2;  // Linux doubles the size asked for, the other half being its own bookkeeping
#endif
  return static_cast<std::size_t>(bytes);
}

Result<std::size_t> UdpSocket::receiveBatch(std::span<Slot> slots, std::optional<MonoTime> deadline,
                                            [[maybe_unused]] Deadline precision) {
  Impl& im = *impl_;
  CallGate::Pass<Impl> pass(im);
  if (!pass.entered) return closedError();
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  for (;;) {
    int flags = MSG_DONTWAIT;
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
    if (!deadline || (precision == Deadline::coarse && monoNow() < *deadline)) {
      // The wait happens in the receive; close() ends it by shutting the receive side down.
      // A coarse deadline is kept by a receive timeout that is set once, not per receive.
      flags = 0;
      if (deadline && !im.receiveTimeoutSet) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kCoarseSlack);
        const timeval tv{0, static_cast<suseconds_t>(us.count())};
        if (::setsockopt(im.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
          return ioError("read udp", errno);
        }
        im.receiveTimeoutSet = true;
      }
    } else
#endif
    {
      pollfd fds[2] = {{im.sock, POLLIN, 0}, {im.wakeRead, POLLIN, 0}};
      const int ready = waitReady(fds, deadline);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ioError("read udp", errno);
      }
      if (fds[1].revents != 0) return closedError();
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
    // close() shuts the receive side down, after which a receive returns at once, empty.
    if (im.gate.closing()) return closedError();
    if (got > 0) return got;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == 0) {
      // Nothing came in time, or a datagram that poll() saw is gone again (a checksum
      // failure, say): end at the deadline, else wait anew.
      if (deadline && monoNow() >= *deadline) return Error("i/o timeout", ErrorKind::timeout);
      continue;
    }
    return ioError("read udp", err);
  }
}

Result<std::size_t> UdpSocket::send(std::span<const std::uint8_t> data) {
  Impl& im = *impl_;
  CallGate::Pass<Impl> pass(im);
  if (!pass.entered) return closedError();
  for (;;) {
    const ssize_t n = ::send(im.sock, data.data(), data.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return ioError("write udp", err);
    pollfd fds[2] = {{im.sock, POLLOUT, 0}, {im.wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return ioError("write udp", errno);
    if (fds[1].revents != 0) return closedError();
  }
}

Status UdpSocket::sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to) {
  CallGate::Pass<Impl> pass(*impl_);
  if (!pass.entered) return closedError();
  const sockaddr_in sa = toSockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(impl_->sock, data.data(), data.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return Status();
    const int err = errno;
    if (err == EINTR) continue;
    return ioError("write udp " + to.text(), err);
  }
}

std::size_t UdpSocket::sendBatch(std::span<const Outgoing> datagrams) {
  CallGate::Pass<Impl> pass(*impl_);
  if (!pass.entered) return 0;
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
      if (impl_->asksDestination && !isAnyAddress(d.from)) setSource(msg, controls[i], d.from);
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

void UdpSocket::close() {
  Impl& im = *impl_;
  // close() holds a pass of its own while it wakes the others, so the descriptors it writes to
  // stay open until it is done.
  CallGate::Pass<Impl> pass(im);
  if (!pass.entered || !im.gate.beginClose()) return;
  const char byte = 1;
  // The pipe is empty before this one byte, so it always fits.
  [[maybe_unused]] const ssize_t n = ::write(im.wakeWrite, &byte, 1);
#if defined(VANTOR_HAS_SHUTDOWN_WAKES_RECV)
  // Ends a receive blocked in another thread: it returns at once, and so does every later one.
  // Linux does this for a socket that is not connected as well, though shutdown() then reports
  // ENOTCONN.
  ::shutdown(im.sock, SHUT_RD);
#endif
}

}  // namespace vantor
