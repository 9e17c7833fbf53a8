// Pieces shared by the UDP socket of every system: IPv4 address conversion, connecting or
// binding, the error text of a closed socket, and the gate that releases a socket once no call
// uses it any more.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/ipv4.h"

namespace vantor::sockets {

inline constexpr const char* kClosedText = "use of closed network connection";

inline sockaddr_in toSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(endpoint.port);
  std::memcpy(&sa.sin_addr, endpoint.address.data(), endpoint.address.size());
  return sa;
}

inline Ipv4Endpoint fromSockaddr(const sockaddr_in& sa) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &sa.sin_addr, endpoint.address.size());
  endpoint.port = ntohs(sa.sin_port);
  return endpoint;
}

// Connects or binds `sock` to `endpoint` with `attach` (the system's connect or bind) and
// returns the local endpoint the socket then has. None on failure, with the system's last
// socket error (errno, or WSAGetLastError on Windows) saying why.
template <typename Socket, typename Attach>
std::optional<Ipv4Endpoint> attachSocket(Socket sock, const Ipv4Endpoint& endpoint, Attach attach) {
  const sockaddr_in sa = toSockaddr(endpoint);
  if (attach(sock, reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(sizeof sa)) !=
      0) {
    return std::nullopt;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::nullopt;
  return fromSockaddr(bound);
}

// Counts the calls inside a socket, so that its handles are released only once none uses them.
// close() lets no further call in; the release then falls to whichever of close() and the
// calls still inside leaves last. Nothing here waits for another thread.
class CallGate {
 public:
  // Enters; false once close has begun, and the call must then not touch the socket. Every
  // enter, whatever its answer, is paired with one leave.
  bool enter() { return (state_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0; }

  // Leaves; true for the one caller that must now release the socket's handles.
  bool leave() {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
    return before == (kClosed | 1) && !released_.exchange(true, std::memory_order_acq_rel);
  }

  // Between its own enter and leave, lets no further call in; true for the first caller only,
  // who wakes the calls inside. Its leave then finds whether it releases too.
  bool beginClose() { return (state_.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) == 0; }

  // True once close has begun.
  bool closing() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  // One call's pass on a socket whose handles `Owner::release()` closes: held for as long as
  // the call uses them. `entered` is false once close has begun.
  template <typename Owner>
  class Pass {
   public:
    explicit Pass(Owner& owner) : owner_(owner), entered(owner.gate.enter()) {}
    ~Pass() {
      if (owner_.gate.leave()) owner_.release();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    Owner& owner_;

   public:
    const bool entered;
  };

 private:
  static constexpr std::uint32_t kClosed = 0x80000000u;
  std::atomic<std::uint32_t> state_{0};  // kClosed, plus the calls inside
  std::atomic<bool> released_{false};
};

inline bool isAnyAddress(const Ipv4Address& address) { return address == Ipv4Address{}; }

}  // namespace vantor::sockets
