// Pieces shared by the UDP sockets of every system: IPv4 address conversion, connecting or
// binding, the error text of a closed socket, and the gate that lets close() wait until no call
// uses a socket any more.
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
#include <condition_variable>
#include <cstring>
#include <mutex>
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

// Counts the calls that use a socket, so that close() can release it once none does. After
// close has begun no call enters.
class CallGate {
 public:
  // One call's pass, held for as long as the call uses the socket. `entered` is false once
  // close has begun, and the call must then not touch the socket.
  class Use {
   public:
    explicit Use(CallGate& gate) : gate_(gate) {
      std::lock_guard lock(gate_.mu_);
      entered = !gate_.closed_.load();
      if (entered) ++gate_.users_;
    }
    ~Use() {
      if (!entered) return;
      std::lock_guard lock(gate_.mu_);
      if (--gate_.users_ == 0) gate_.idle_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool entered = false;

   private:
    CallGate& gate_;
  };

  // Lets no further call in; true for the first caller only.
  bool beginClose() {
    std::lock_guard lock(mu_);
    return !closed_.exchange(true);
  }

  // True once close has begun; read without the lock, so a call inside may ask cheaply.
  bool closing() const { return closed_.load(); }

  // After beginClose: waits until no call is inside, then runs `release` if no caller has yet.
  // A concurrent caller returns only once the release has run.
  template <typename Release>
  void releaseWhenIdle(Release&& release) {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return users_ == 0; });
    if (released_) return;
    released_ = true;
    release();
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::atomic<bool> closed_{false};  // written under mu_
  bool released_ = false;
  int users_ = 0;
};

}  // namespace vantor::sockets
