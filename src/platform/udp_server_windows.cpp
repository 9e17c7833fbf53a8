// The bound UDP server socket on Windows: overlapped receives waited on together with a wake
// event, and sends that never wait for buffer space. On a socket bound to 0.0.0.0 receives are
// WSARecvMsg calls that learn each datagram's local address (IP_PKTINFO), and sends are
// WSASendMsg calls that can name the address a reply leaves from.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "platform/socket_support.h"
#include "platform/socket_support_windows.h"
#include "platform/udp_server.h"
#include "platform/win32_support.h"

namespace vantor {

using namespace sockets;

namespace {

// An ICMP port unreachable for an earlier send comes back as WSAECONNRESET on Windows.
bool isIcmpReport(int err) { return err == WSAECONNRESET || err == WSAECONNREFUSED; }

bool isAny(const std::array<std::uint8_t, 4>& address) {
  return address == std::array<std::uint8_t, 4>{};
}

// Room for one IP_PKTINFO control message, aligned as the headers require.
struct alignas(WSACMSGHDR) ControlBuffer {
  char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

}  // namespace

struct UdpServerSocket::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE wake = nullptr;      // set once wake() has run; never reset
  HANDLE received = nullptr;  // the receiving thread's overlapped event
  std::atomic<bool> woken{false};
  Ipv4Endpoint local;
  LPFN_WSARECVMSG recvMsg = nullptr;  // set on a socket bound to 0.0.0.0

  ~Impl() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (wake != nullptr) ::CloseHandle(wake);
    if (received != nullptr) ::CloseHandle(received);
  }
};

UdpServerSocket::UdpServerSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpServerSocket::~UdpServerSocket() = default;

Result<std::unique_ptr<UdpServerSocket>> UdpServerSocket::bind(const Ipv4Endpoint& local,
                                                               BindOptions options) {
  const std::string prefix = "listen udp " + local.text() + ": ";
  if (!winsockReady()) return Error(prefix + "Winsock could not be started");
  // Windows has no port shared among sockets with the datagrams spread by sender.
  if (options.shared) return Error(prefix + "the system cannot share a port among sockets");
  auto impl = std::make_unique<Impl>();
  impl->sock = openOverlappedUdpSocket();
  if (impl->sock == INVALID_SOCKET) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->received = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->wake == nullptr || impl->received == nullptr) {
    return Error(prefix + systemErrorText(::GetLastError()));
  }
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
  if (isAny(local.address)) {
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
  return std::unique_ptr<UdpServerSocket>(new UdpServerSocket(std::move(impl)));
}

Ipv4Endpoint UdpServerSocket::localEndpoint() const { return impl_->local; }

std::size_t UdpServerSocket::receiveBufferSize() const {
  int bytes = 0;
  int size = sizeof bytes;
  if (::getsockopt(impl_->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes), &size) !=
          0 ||
      bytes < 0) {
    return 0;
  }
  return static_cast<std::size_t>(bytes);
}

Result<std::size_t> UdpServerSocket::receiveBatch(std::span<Slot> slots,
                                                  std::optional<MonoTime> deadline,
                                                  Deadline precision) {
  if (slots.empty()) return std::size_t{0};
  auto got = receiveFrom(slots[0].buffer, deadline, precision);
  if (!got) return got.error();
  slots[0].datagram = *got;
  return std::size_t{1};
}

// Overlapped receives already hand a datagram over as it arrives, so both precisions wait alike.
Result<UdpServerSocket::Datagram> UdpServerSocket::receiveFrom(std::span<std::uint8_t> buffer,
                                                               std::optional<MonoTime> deadline,
                                                               Deadline) {
  Impl& im = *impl_;
  if (im.woken.load()) return Error(kClosedText, ErrorKind::closed);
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
    if (c.how == Completion::woken) return Error(kClosedText, ErrorKind::closed);
    if (c.how == Completion::timedOut) return Error("i/o timeout", ErrorKind::timeout);
    got = c.bytes;
    err = c.error;
  } else if (err == 0 && !::WSAGetOverlappedResult(im.sock, &ov, &got, TRUE, &flags)) {
    err = ::WSAGetLastError();
  }
  Datagram datagram;
  if (err == WSAEMSGSIZE) {
    datagram.size = buffer.size();
    datagram.truncated = true;
  } else if (err != 0) {
    return Error("read udp: " + systemErrorText(static_cast<unsigned long>(err)),
                 isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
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
  return datagram;
}

namespace {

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
            const std::array<std::uint8_t, 4>* from) {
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

Status UdpServerSocket::sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to) {
  const int err = sendOne(impl_->sock, data, to, nullptr);
  if (err == 0) return Status();
  return Error("write udp " + to.text() + ": " + systemErrorText(static_cast<unsigned long>(err)),
               isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
}

std::size_t UdpServerSocket::sendBatch(std::span<const Outgoing> datagrams) {
  std::size_t sent = 0;
  for (const Outgoing& d : datagrams) {
    const bool fromLocal = impl_->recvMsg != nullptr && !isAny(d.from);
    if (sendOne(impl_->sock, d.data, d.to, fromLocal ? &d.from : nullptr) == 0) ++sent;
  }
  return sent;
}

void UdpServerSocket::wake() {
  if (impl_->woken.exchange(true)) return;
  ::SetEvent(impl_->wake);
}

}  // namespace vantor
