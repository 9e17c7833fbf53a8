// The connected UDP socket on Windows: overlapped Winsock calls waited on together with a wake
// event, so that a deadline or close() ends a pending receive at once.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/udp.h"
#include "platform/win32_support.h"

namespace vantor {
namespace {

const char* const kClosedText = "use of closed network connection";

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
  const std::string hostText(host);
  if (hostText.find('\0') != std::string::npos) {
    return Error("lookup " + hostText + ": invalid host name", ErrorKind::notFound);
  }
  if (!winsockReady()) return Error("lookup " + hostText + ": Winsock could not be started");

  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* found = nullptr;
  const int rc = ::GetAddrInfoW(widen(hostText).c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found) ::FreeAddrInfoW(found);
    return Error("lookup " + hostText + ": " + systemErrorText(static_cast<unsigned long>(rc)),
                 ErrorKind::notFound);
  }
  Ipv4Endpoint endpoint;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::memcpy(endpoint.address.data(), &sa->sin_addr, endpoint.address.size());
  endpoint.port = static_cast<std::uint16_t>(portNumber);
  ::FreeAddrInfoW(found);
  return endpoint;
}

struct UdpConnection::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE wake = nullptr;  // set once close() has begun; never reset
  Ipv4Endpoint local;

  std::mutex mu;  // guards closed, users and released
  std::condition_variable idle;
  bool closed = false;
  bool released = false;  // the socket has been closed
  int users = 0;          // send and receive calls using the socket at this moment

  ~Impl() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (wake != nullptr) ::CloseHandle(wake);
  }

  // Marks one send or receive as using the socket for as long as it lives; `entered` is false
  // once close() has begun, and the call must then not touch it.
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
  if (!winsockReady()) return Error(prefix + "Winsock could not be started");
  auto impl = std::make_unique<Impl>();
  // Not inheritable from the start, so that a child started by another thread at this moment
  // cannot hold it.
  impl->sock = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (impl->sock == INVALID_SOCKET) return Error(prefix + systemErrorText(::WSAGetLastError()));
  impl->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->wake == nullptr) return Error(prefix + systemErrorText(::GetLastError()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(remote.port);
  std::memcpy(&sa.sin_addr, remote.address.data(), remote.address.size());
  if (::connect(impl->sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Error(prefix + systemErrorText(::WSAGetLastError()));
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(impl->sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Error(prefix + systemErrorText(::WSAGetLastError()));
  }
  std::memcpy(impl->local.address.data(), &bound.sin_addr, impl->local.address.size());
  impl->local.port = ntohs(bound.sin_port);
  return std::unique_ptr<UdpConnection>(new UdpConnection(std::move(impl)));
}

Ipv4Endpoint UdpConnection::localEndpoint() const { return impl_->local; }

Result<std::size_t> UdpConnection::send(std::span<const std::uint8_t> data) {
  Impl::Use use(*impl_);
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
  Impl::Use use(*impl_);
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
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  ::SetEvent(impl_->wake);
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->users == 0; });
  if (impl_->released) return;
  impl_->released = true;
  // No call can use the socket any more, so it is released here, where a concurrent close()
  // waits on the lock until it is gone.
  ::closesocket(impl_->sock);
  impl_->sock = INVALID_SOCKET;
}

}  // namespace vantor
