// The UDP socket on Windows: overlapped Winsock calls waited on together with a wake event that
// close() sets, so that a deadline or close() ends a pending call at once. A connected socket's
// send waits for buffer space; a bound socket's sends never wait. On a socket bound to 0.0.0.0
// receives are WSARecvMsg calls that learn each datagram's local address (IP_PKTINFO), and sends
// are WSASendMsg calls that can name the address a reply leaves from.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/socket_support.h"
#include "platform/udp_socket.h"
#include "platform/win32_support.h"

namespace vantor {

using namespace sockets;

namespace {

// Errors by which the system reports an ICMP message that came back for an earlier datagram (a
// port unreachable arrives as WSAECONNRESET); the socket itself is fine.
bool isIcmpReport(int err) {
  return err == WSAECONNRESET || err == WSAECONNREFUSED || err == WSAENETRESET ||
         err == WSAEHOSTUNREACH || err == WSAENETUNREACH || err == WSAEHOSTDOWN;
}

Error ioError(const std::string& what, int err) {
  return Error(what + ": " + systemErrorText(static_cast<unsigned long>(err)),
               isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
}

Error closedError() { return Error(kClosedText, ErrorKind::closed); }

// Milliseconds to wait until `deadline`, rounded up so that the wait never ends before it and
// spins on it; INFINITE without one.
DWORD waitMillis(std::optional<MonoTime> deadline) {
  if (!deadline) return INFINITE;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monoNow()).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

// One overlapped operation's event, closed on every way out.
struct OwnedEvent {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~OwnedEvent() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  OwnedEvent() = default;
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;
};

// What became of an overlapped operation: its byte count and Winsock error (0 for none), or
// that the wait was ended first by the deadline or the wake event.
struct Completion {
  enum { done, timedOut, woken } how = done;
  DWORD bytes = 0;
  int error = 0;
};

// Waits for the overlapped operation `ov` on `sock` that has just reported WSA_IO_PENDING.
// When the deadline passes or `wake` is set first, the operation is cancelled and its end is
// awaited, so that no buffer is written after the return; an operation that completed in the
// meantime counts as done.
Completion awaitOverlapped(SOCKET sock, WSAOVERLAPPED& ov, HANDLE wake,
                           std::optional<MonoTime> deadline) {
  Completion c;
  for (;;) {
    HANDLE handles[2] = {ov.hEvent, wake};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, waitMillis(deadline));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) {
      c.how = Completion::woken;
      break;
    }
    if (r == WAIT_TIMEOUT && deadline && monoNow() < *deadline) continue;
    c.how = Completion::timedOut;
    break;
  }
  if (c.how != Completion::done) ::CancelIoEx(reinterpret_cast<HANDLE>(sock), &ov);
  DWORD flags = 0;
  if (::WSAGetOverlappedResult(sock, &ov, &c.bytes, TRUE, &flags)) {
    c.how = Completion::done;
    c.error = 0;
    return c;
  }
  const int err = ::WSAGetLastError();
  if (err == WSA_OPERATION_ABORTED && c.how != Completion::done) return c;
  c.how = Completion::done;
  c.error = err;
  return c;
}

// Room for one IP_PKTINFO control message, aligned as the headers require.
struct alignas(WSACMSGHDR) ControlBuffer {
  char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

// Sends one datagram without waiting for buffer space; `msg` names the destination and, where
// it carries a control message, the local address. The error is Winsock's, 0 for none.
int sendMessage(SOCKET sock, WSAMSG& msg) {
  OwnedEvent done;
  if (done.handle == nullptr) return static_cast<int>(::GetLastError());
  WSAOVERLAPPED ov{};
  ov.hEvent = done.handle;
  DWORD sent = 0;
  if (::WSASendMsg(sock, &msg, 0, &sent, &ov, nullptr) == 0) return 0;
  const int err = ::WSAGetLastError();
  if (err != WSA_IO_PENDING) return err;
  // A send that has to wait for buffer space is given up: the datagram is lost, as it could be
  // on the network, and the caller is not held up.
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock), &ov);
  DWORD flags = 0;
  if (::WSAGetOverlappedResult(sock, &ov, &sent, TRUE, &flags)) return 0;
  const int late = ::WSAGetLastError();
  return late == WSA_OPERATION_ABORTED ? WSAENOBUFS : late;
}

int sendOne(SOCKET sock, std::span<const std::uint8_t> data, const Ipv4Endpoint& to,
            const Ipv4Address* from) {
  sockaddr_in sa = toSockaddr(to);
  WSABUF buf{static_cast<ULONG>(data.size()),
             const_cast<CHAR*>(reinterpret_cast<const CHAR*>(data.data()))};
  WSAMSG msg{};
  msg.name = reinterpret_cast<LPSOCKADDR>(&sa);
  msg.namelen = sizeof sa;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  ControlBuffer control{};
  if (from != nullptr) {
    msg.Control = WSABUF{sizeof control.bytes, control.bytes};
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info{};
    std::memcpy(&info.ipi_addr, from->data(), from->size());
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  }
  return sendMessage(sock, msg);
}

}  // namespace

struct UdpSocket::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE wake = nullptr;      // set once close() has begun; never reset
  HANDLE received = nullptr;  // the receiving thread's overlapped event
  Ipv4Endpoint local;
  LPFN_WSARECVMSG recvMsg = nullptr;  // set on a socket bound to 0.0.0.0

  CallGate gate;

  ~Impl() { release(); }

  // Closes the socket and the events; runs once no call uses them.
  void release() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (wake != nullptr) ::CloseHandle(wake);
    if (received != nullptr) ::CloseHandle(received);
    sock = INVALID_SOCKET;
    wake = nullptr;
    received = nullptr;
  }

  // The overlapped socket, not inheritable from its creation (so that a child started by
  // another thread at that moment cannot hold it), with its events; the error is the system's
  // text after `prefix`.
  Status open(const std::string& prefix) {
    if (!winsockReady()) return Error(prefix + "Winsock could not be started");
    sock = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) return Error(prefix + systemErrorText(::WSAGetLastError()));
    wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    received = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr || received == nullptr) {
      return Error(prefix + systemErrorText(::GetLastError()));
    }
    return Status();
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() { close(); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::connect(const Ipv4Endpoint& remote) {
  const std::string prefix = "dial udp " + remote.text() + ": ";
  auto impl = std::make_unique<Impl>();
  if (Status opened = impl->open(prefix); !opened.ok()) return std::move(opened).error();
  const auto bound = attachSocket(impl->sock, remote, ::connect);
  if (!bound) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->local = *bound;
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const Ipv4Endpoint& local, BindOptions options) {
  const std::string prefix = "listen udp " + local.text() + ": ";
  // Windows has no port shared among sockets with the datagrams spread by sender.
  if (options.shared) return Error(prefix + "the system cannot share a port among sockets");
  auto impl = std::make_unique<Impl>();
  if (Status opened = impl->open(prefix); !opened.ok()) return std::move(opened).error();
  // Another process could otherwise bind the same port beside this socket and take its
  // datagrams; exclusive use makes a second bind fail as it does on POSIX systems.
  BOOL exclusive = TRUE;
  ::setsockopt(impl->sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (options.receiveBuffer > 0) {
    // Best effort, as on other systems: receiveBufferSize() tells what was given.
    const int bytes = static_cast<int>(std::min<std::size_t>(options.receiveBuffer, 1 << 30));
    ::setsockopt(impl->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes);
  }
  if (isAnyAddress(local.address)) {
    DWORD on = 1;
    GUID guid = WSAID_WSARECVMSG;
    DWORD size = 0;
    if (::setsockopt(impl->sock, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0 ||
        ::WSAIoctl(impl->sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid,
                   &impl->recvMsg, sizeof impl->recvMsg, &size, nullptr, nullptr) != 0) {
      return Error(prefix + systemErrorText(::WSAGetLastError()));
    }
  }
  const auto bound = attachSocket(impl->sock, local, ::bind);
  if (!bound) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->local = *bound;
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Ipv4Endpoint UdpSocket::localEndpoint() const { return impl_->local; }

std::size_t UdpSocket::receiveBufferSize() const {
  CallGate::Pass<Impl> pass(*impl_);
  if (!pass.entered) return 0;
  int bytes = 0;
  int size = sizeof bytes;
  if (::getsockopt(impl_->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes), &size) !=
          0 ||
      bytes < 0) {
    return 0;
  }
  return static_cast<std::size_t>(bytes);
}

// One datagram per call: overlapped receives already hand a datagram over as it arrives, so
// both precisions wait alike.
Result<std::size_t> UdpSocket::receiveBatch(std::span<Slot> slots, std::optional<MonoTime> deadline,
                                            Deadline) {
  Impl& im = *impl_;
  CallGate::Pass<Impl> pass(im);
  if (!pass.entered) return closedError();
  if (slots.empty()) return std::size_t{0};
  const std::span<std::uint8_t> buffer = slots[0].buffer;
  // The receive is posted even when the deadline has passed: a datagram already waiting is
  // still delivered.
  WSAOVERLAPPED ov{};
  ov.hEvent = im.received;
  ::ResetEvent(ov.hEvent);
  WSABUF buf{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF)),
             reinterpret_cast<CHAR*>(buffer.data())};
  sockaddr_in from{};
  INT fromLen = sizeof from;
  ControlBuffer control{};
  WSAMSG msg{};
  msg.name = reinterpret_cast<LPSOCKADDR>(&from);
  msg.namelen = fromLen;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control.bytes, control.bytes};
  DWORD got = 0;
  DWORD flags = 0;
  int err = 0;
  const int rc = im.recvMsg != nullptr
                     ? im.recvMsg(im.sock, &msg, &got, &ov, nullptr)
                     : ::WSARecvFrom(im.sock, &buf, 1, &got, &flags,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen, &ov, nullptr);
  if (rc != 0) err = ::WSAGetLastError();
  if (err == WSA_IO_PENDING) {
    const Completion c = awaitOverlapped(im.sock, ov, im.wake, deadline);
    if (c.how == Completion::woken) return closedError();
    if (c.how == Completion::timedOut) return Error("i/o timeout", ErrorKind::timeout);
    got = c.bytes;
    err = c.error;
  } else if (err == 0 && !::WSAGetOverlappedResult(im.sock, &ov, &got, TRUE, &flags)) {
    err = ::WSAGetLastError();
  }
  Datagram& datagram = slots[0].datagram;
  datagram = Datagram{};
  if (err == WSAEMSGSIZE) {
    datagram.size = buffer.size();
    datagram.truncated = true;
  } else if (err != 0) {
    return ioError("read udp", err);
  } else {
    datagram.size = got;
  }
  datagram.from = fromSockaddr(from);
  datagram.to = im.local.address;
  if (im.recvMsg != nullptr) {
    // The control area was zeroed, so a message the system did not fill ends the walk.
    datagram.to = {};
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_len >= sizeof *c;
         c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      std::memcpy(datagram.to.data(), &info.ipi_addr, datagram.to.size());
      break;
    }
  }
  return std::size_t{1};
}

Result<std::size_t> UdpSocket::send(std::span<const std::uint8_t> data) {
  Impl& im = *impl_;
  CallGate::Pass<Impl> pass(im);
  if (!pass.entered) return closedError();
  OwnedEvent done;
  if (done.handle == nullptr) return ioError("write udp", static_cast<int>(::GetLastError()));
  WSAOVERLAPPED ov{};
  ov.hEvent = done.handle;
  WSABUF buf{static_cast<ULONG>(data.size()),
             const_cast<CHAR*>(reinterpret_cast<const CHAR*>(data.data()))};
  DWORD sent = 0;
  if (::WSASend(im.sock, &buf, 1, &sent, 0, &ov, nullptr) == 0) {
    // Completed at once; the count is read from the overlapped result all the same.
    DWORD flags = 0;
    ::WSAGetOverlappedResult(im.sock, &ov, &sent, FALSE, &flags);
    return static_cast<std::size_t>(sent);
  }
  const int err = ::WSAGetLastError();
  if (err != WSA_IO_PENDING) return ioError("write udp", err);
  const Completion c = awaitOverlapped(im.sock, ov, im.wake, std::nullopt);
  if (c.how == Completion::woken) return closedError();
  if (c.error != 0) return ioError("write udp", c.error);
  return static_cast<std::size_t>(c.bytes);
}

Status UdpSocket::sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to) {
  CallGate::Pass<Impl> pass(*impl_);
  if (!pass.entered) return closedError();
  const int err = sendOne(impl_->sock, data, to, nullptr);
  if (err == 0) return Status();
  return ioError("write udp " + to.text(), err);
}

std::size_t UdpSocket::sendBatch(std::span<const Outgoing> datagrams) {
  CallGate::Pass<Impl> pass(*impl_);
  if (!pass.entered) return 0;
  std::size_t sent = 0;
  for (const Outgoing& d : datagrams) {
    const bool fromLocal = impl_->recvMsg != nullptr && !isAnyAddress(d.from);
    if (sendOne(impl_->sock, d.data, d.to, fromLocal ? &d.from : nullptr) == 0) ++sent;
  }
  return sent;
}

void UdpSocket::close() {
  Impl& im = *impl_;
  // close() holds a pass of its own while it wakes the others, so the event it sets stays open
  // until it is done.
  CallGate::Pass<Impl> pass(im);
  if (!pass.entered || !im.gate.beginClose()) return;
  ::SetEvent(im.wake);
}

}  // namespace vantor
