// The connected UDP socket on Windows: overlapped Winsock calls waited on together with a wake
// event, so that a deadline or close() ends a pending receive at once.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/socket_support.h"
#include "platform/socket_support_windows.h"
#include "platform/udp.h"
#include "platform/win32_support.h"

namespace vantor {

using namespace sockets;

namespace {

// Errors by which the system reports an ICMP message that came back for an earlier datagram of
// a connected socket (a port unreachable arrives as WSAECONNRESET); the socket itself is fine.
bool isIcmpReport(int err) {
  return err == WSAECONNRESET || err == WSAECONNREFUSED || err == WSAENETRESET ||
         err == WSAEHOSTUNREACH || err == WSAENETUNREACH || err == WSAEHOSTDOWN;
}

Error ioError(const char* op, int err) {
  return Error(std::string(op) + " udp: " + systemErrorText(static_cast<unsigned long>(err)),
               isIcmpReport(err) ? ErrorKind::refused : ErrorKind::other);
}

}  // namespace

struct UdpConnection::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE wake = nullptr;  // set once close() has begun; never reset
  Ipv4Endpoint local;

  CallGate gate;

  ~Impl() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (wake != nullptr) ::CloseHandle(wake);
  }
};

UdpConnection::UdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConnection::~UdpConnection() { close(); }

Result<std::unique_ptr<UdpConnection>> UdpConnection::connect(const Ipv4Endpoint& remote) {
  const std::string prefix = "dial udp " + remote.text() + ": ";
  if (!winsockReady()) return Error(prefix + "Winsock could not be started");
  auto impl = std::make_unique<Impl>();
  impl->sock = openOverlappedUdpSocket();
  if (impl->sock == INVALID_SOCKET) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->wake == nullptr) return Error(prefix + systemErrorText(::GetLastError()));
  const auto bound = attachSocket(impl->sock, remote, ::connect);
  if (!bound) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->local = *bound;
  return std::unique_ptr<UdpConnection>(new UdpConnection(std::move(impl)));
}

Ipv4Endpoint UdpConnection::localEndpoint() const { return impl_->local; }

Result<std::size_t> UdpConnection::send(std::span<const std::uint8_t> data) {
  CallGate::Use use(impl_->gate);
  if (!use.entered) return Error(kClosedText, ErrorKind::closed);
  OwnedEvent done;
  if (done.handle == nullptr) return ioError("write", static_cast<int>(::GetLastError()));
  WSAOVERLAPPED ov{};
  ov.hEvent = done.handle;
  WSABUF buf{static_cast<ULONG>(data.size()),
             const_cast<CHAR*>(reinterpret_cast<const CHAR*>(data.data()))};
  DWORD sent = 0;
  if (::WSASend(impl_->sock, &buf, 1, &sent, 0, &ov, nullptr) == 0) {
    // Completed at once; the count is read from the overlapped result all the same.
    DWORD flags = 0;
    ::WSAGetOverlappedResult(impl_->sock, &ov, &sent, FALSE, &flags);
    return static_cast<std::size_t>(sent);
  }
  const int err = ::WSAGetLastError();
  if (err != WSA_IO_PENDING) return ioError("write", err);
  const Completion c = awaitOverlapped(impl_->sock, ov, impl_->wake, std::nullopt);
  if (c.how == Completion::woken) return Error(kClosedText, ErrorKind::closed);
  if (c.error != 0) return ioError("write", c.error);
  return static_cast<std::size_t>(c.bytes);
}

Result<std::size_t> UdpConnection::receive(std::span<std::uint8_t> buffer,
                                           std::optional<MonoTime> deadline) {
  CallGate::Use use(impl_->gate);
  if (!use.entered) return Error(kClosedText, ErrorKind::closed);
  OwnedEvent done;
  if (done.handle == nullptr) return ioError("read", static_cast<int>(::GetLastError()));
  // The receive is posted even when the deadline has passed: a datagram already waiting is
  // still delivered.
  WSAOVERLAPPED ov{};
  ov.hEvent = done.handle;
  WSABUF buf{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF)),
             reinterpret_cast<CHAR*>(buffer.data())};
  DWORD got = 0;
  DWORD flags = 0;
  Completion c;
  if (::WSARecv(impl_->sock, &buf, 1, &got, &flags, &ov, nullptr) == 0) {
    DWORD ignored = 0;
    ::WSAGetOverlappedResult(impl_->sock, &ov, &c.bytes, FALSE, &ignored);
  } else if (const int err = ::WSAGetLastError(); err == WSA_IO_PENDING) {
    c = awaitOverlapped(impl_->sock, ov, impl_->wake, deadline);
  } else {
    c.error = err;
  }
  if (c.how == Completion::woken) return Error(kClosedText, ErrorKind::closed);
  if (c.how == Completion::timedOut) return Error("i/o timeout", ErrorKind::timeout);
  // A datagram longer than the buffer has been cut to it.
  if (c.error == WSAEMSGSIZE) return buffer.size();
  if (c.error != 0) return ioError("read", c.error);
  return static_cast<std::size_t>(c.bytes);
}

void UdpConnection::close() {
  impl_->gate.beginClose();
  ::SetEvent(impl_->wake);
  // No call can use the socket any more once the gate is idle, so it is released then; a
  // concurrent close() returns once it is gone.
  impl_->gate.releaseWhenIdle([&] {
    ::closesocket(impl_->sock);
    impl_->sock = INVALID_SOCKET;
  });
}

}  // namespace vantor
