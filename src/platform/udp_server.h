// A bound, unconnected IPv4 UDP socket for servers: receive with the sender's address, send to
// any address, read deadlines and a wake-up from another thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace vantor {

// An IPv4 address and a UDP port.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};  // in network order: 127.0.0.1 is {127, 0, 0, 1}
  std::uint16_t port = 0;

  // "a.b.c.d:port".
  std::string text() const;

  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// Parses "a.b.c.d:port": four decimal fields of 0 to 255 without leading zeros, a colon and a
// decimal port of 0 to 65535 (0 asks the system for a free port when binding). Nothing else is
// accepted: no names, no white space, no IPv6.
std::optional<Ipv4Endpoint> parseIpv4Endpoint(std::string_view text);

// A UDP socket bound to one local IPv4 address and port, not connected, close-on-exec. One
// thread may receive while any other threads send or wake it.
class UdpServerSocket {
 public:
  // Binds a socket to `local` (port 0: a free port chosen by the system). The error says
  // which address failed and why, e.g. "listen udp 127.0.0.1:58761: Address already in use".
  static Result<std::unique_ptr<UdpServerSocket>> bind(const Ipv4Endpoint& local);

  ~UdpServerSocket();
  UdpServerSocket(const UdpServerSocket&) = delete;
  UdpServerSocket& operator=(const UdpServerSocket&) = delete;

  // The bound address, with the port the system chose when 0 was asked for.
  Ipv4Endpoint localEndpoint() const;

  // One received datagram: `size` bytes of it were stored in the caller's buffer; `truncated`
  // is true when it was longer than the buffer and its tail was discarded.
  struct Datagram {
    std::size_t size = 0;
    bool truncated = false;
    Ipv4Endpoint from;
  };

  // How closely receiveFrom keeps its deadline.
  enum class Deadline {
    exact,   // the wait ends as soon after the deadline as the system's timers allow
    coarse,  // it may end a few milliseconds late; where the system allows, the thread then
             // waits in the receive itself, which hands over an arriving datagram sooner
  };

  // Waits for one datagram until `deadline` (none: without limit) and stores it in `buffer`.
  // Errors: kind `timeout` when the deadline passes first; kind `closed` once wake() has been
  // called (at once for every later call); kind `refused` for an ICMP error that the system
  // reports for an earlier send (transient: the socket stays usable); kind `other` for the
  // rest. Only one thread may receive at a time.
  Result<Datagram> receiveFrom(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline,
                               Deadline precision = Deadline::exact);

  // Sends `data` as one datagram to `to`. Never blocks: a full send buffer is an error, and the
  // datagram is lost as it could be on the network. Safe from any thread.
  MaybeError sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to);

  // Makes a blocked receiveFrom return `closed` at once, and every later one too. Safe from any
  // thread, any number of times; never blocks, so it may run inside a Signal callback.
  void wake();

 private:
  struct Impl;
  explicit UdpServerSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
