// The bound UDP server socket on Windows: overlapped receives waited on together with a wake
// event, and sends that never wait for buffer space.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <algorithm>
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

}  // namespace

struct UdpServerSocket::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE wake = nullptr;      // set once wake() has run; never reset
  HANDLE received = nullptr;  // the receiving thread's overlapped event
  std::atomic<bool> woken{false};
  Ipv4Endpoint local;

  ~Impl() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (wake != nullptr) ::CloseHandle(wake);
    if (received != nullptr) ::CloseHandle(received);
  }
};

UdpServerSocket::UdpServerSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpServerSocket::~UdpServerSocket() = default;

Result<std::unique_ptr<UdpServerSocket>> UdpServerSocket::bind(const Ipv4Endpoint& local) {
  const std::string prefix = "listen udp " + local.text() + ": ";
  if (!winsockReady()) return Error(prefix + "Winsock could not be started");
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
  const auto bound = attachSocket(impl->sock, local, ::bind);
  if (!bound) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->local = *bound;
  return std::unique_ptr<UdpServerSocket>(new UdpServerSocket(std::move(impl)));
}

Ipv4Endpoint UdpServerSocket::localEndpoint() const { return impl_->local; }

// Overlapped receives already hand a datagram over as it arrives, so both precisions wait alike.
Result<UdpServerSocket::Datagram> UdpServerSocket::receiveFrom(std::span<std::uint8_t> buffer,
                                                               std::optional<MonoTime> deadline,
                                                               Deadline) {
  if (impl_->woken.load()) return Error(kClosedText, ErrorKind::closed);
  // The receive is posted even when the deadline has passed: a datagram already waiting is
  // still delivered.
  WSAOVERLAPPED ov{};
  ov.hEvent = impl_->received;
  ::ResetEvent(ov.hEvent);
  WSABUF buf{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF)),
             reinterpret_cast<CHAR*>(buffer.data())};
  sockaddr_in from{};
  INT fromLen = sizeof from;
  DWORD got = 0;
  DWORD flags = 0;
  int err = 0;
  if (::WSARecvFrom(impl_->sock, &buf, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from),
                    &fromLen, &ov, nullptr) != 0) {
    err = ::WSAGetLastError();
  }
  if (err == WSA_IO_PENDING) {
    const Completion c = awaitOverlapped(impl_->sock, ov, impl_->wake, deadline);
    if (c.how == Completion::woken) return Error(kClosedText, ErrorKind::closed);
    if (c.how == Completion::timedOut) return Error("i/o timeout", ErrorKind::timeout);
    got = c.bytes;
    err = c.error;
  } else if (err == 0 && !::WSAGetOverlappedResult(impl_->sock, &ov, &got, TRUE, &flags)) {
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
  return datagram;
}

MaybeError UdpServerSocket::sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to) {
  const sockaddr_in sa = toSockaddr(to);
  OwnedEvent done;
  const auto failure = [&](int err) {
    return Error("write udp " + to.text() + ": " + systemErrorText(static_cast<unsigned long>(err)),
                 isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
  };
  if (done.handle == nullptr) return failure(static_cast<int>(::GetLastError()));
  WSAOVERLAPPED ov{};
  ov.hEvent = done.handle;
  WSABUF buf{static_cast<ULONG>(data.size()),
             const_cast<CHAR*>(reinterpret_cast<const CHAR*>(data.data()))};
  DWORD sent = 0;
  if (::WSASendTo(impl_->sock, &buf, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa,
                  &ov, nullptr) == 0) {
    return std::nullopt;
  }
  const int err = ::WSAGetLastError();
  if (err != WSA_IO_PENDING) return failure(err);
  // A send that has to wait for buffer space is given up: the datagram is lost, as it could be
  // on the network, and the caller is not held up.
  ::CancelIoEx(reinterpret_cast<HANDLE>(impl_->sock), &ov);
  DWORD flags = 0;
  if (::WSAGetOverlappedResult(impl_->sock, &ov, &sent, TRUE, &flags)) return std::nullopt;
  const int late = ::WSAGetLastError();
  if (late == WSA_OPERATION_ABORTED) return failure(WSAENOBUFS);
  return failure(late);
}

void UdpServerSocket::wake() {
  if (impl_->woken.exchange(true)) return;
  ::SetEvent(impl_->wake);
}

}  // namespace vantor
