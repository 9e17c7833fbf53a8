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
#include "platform/ipv4.h"
#include "platform/result.h"

namespace vantor {

// A UDP socket bound to one local IPv4 address and port, not connected, close-on-exec. One
// thread may receive while any other threads send or wake it. Bound to 0.0.0.0, it learns the
// local address each datagram was sent to, and a reply can leave from that address.
class UdpServerSocket {
 public:
  struct BindOptions {
    // Lets several sockets bind the same address and port (SO_REUSEPORT where the system has
    // it); the system then hands each sender's datagrams to one of them. Every socket of the
    // group must be bound with it.
    bool shared = false;
    // Bytes of queued datagrams the socket should hold before it drops arrivals; 0: the
    // system's default. The system may give less (Linux: at most net.core.rmem_max).
    std::size_t receiveBuffer = 0;
  };

  // Binds a socket to `local` (port 0: a free port chosen by the system). The error says
  // which address failed and why, e.g. "listen udp 127.0.0.1:58761: Address already in use".
  static Result<std::unique_ptr<UdpServerSocket>> bind(const Ipv4Endpoint& local,
                                                       BindOptions options);
  static Result<std::unique_ptr<UdpServerSocket>> bind(const Ipv4Endpoint& local) {
    return bind(local, BindOptions{});
  }

  ~UdpServerSocket();
  UdpServerSocket(const UdpServerSocket&) = delete;
  UdpServerSocket& operator=(const UdpServerSocket&) = delete;

  // The bound address, with the port the system chose when 0 was asked for.
  Ipv4Endpoint localEndpoint() const;

  // The bytes of datagrams the receive buffer holds, as the system reports them.
  std::size_t receiveBufferSize() const;

  // One received datagram: `size` bytes of it were stored in the caller's buffer; `truncated`
  // is true when it was longer than the buffer and its tail was discarded. `to` is the local
  // address it was sent to: the bound address, or on a socket bound to 0.0.0.0 the address
  // the system reports (0.0.0.0 where it reports none).
  struct Datagram {
    std::size_t size = 0;
    bool truncated = false;
    Ipv4Endpoint from;
    std::array<std::uint8_t, 4> to{};
  };

  // A place for one datagram of a batch: the caller's buffer, and what was received into it.
  struct Slot {
    std::span<std::uint8_t> buffer;
    Datagram datagram;
  };

  // One datagram to send: its bytes, its destination, and the local address it leaves from
  // (0.0.0.0: the system's choice, which is also what a socket bound to one address uses).
  struct Outgoing {
    std::span<const std::uint8_t> data;
    Ipv4Endpoint to;
    std::array<std::uint8_t, 4> from{};
  };

  // How closely a receive keeps its deadline.
  enum class Deadline {
    exact,   // the wait ends as soon after the deadline as the system's timers allow
    coarse,  // it may end up to kCoarseSlack late; where the system allows, the thread then
             // waits in the receive itself, which hands over an arriving datagram sooner
  };
  static constexpr Nanos kCoarseSlack = std::chrono::milliseconds(50);

  // Waits for one datagram until `deadline` (none: without limit) and stores it in `buffer`.
  // Errors: kind `timeout` when the deadline passes first; kind `closed` once wake() has been
  // called (at once for every later call); kind `refused` for an ICMP error that the system
  // reports for an earlier send (transient: the socket stays usable); kind `other` for the
  // rest. Only one thread may receive at a time.
  Result<Datagram> receiveFrom(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline,
                               Deadline precision = Deadline::exact);

  // Waits as receiveFrom does, then fills slots in order with the first datagram and any
  // others already waiting, where the system takes several in one call; returns how many
  // slots it filled (at least one). Errors as receiveFrom's.
  Result<std::size_t> receiveBatch(std::span<Slot> slots, std::optional<MonoTime> deadline,
                                   Deadline precision = Deadline::exact);

  // Sends `data` as one datagram to `to`. Never blocks: a full send buffer is an error, and the
  // datagram is lost as it could be on the network. Safe from any thread.
  Status sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to);

  // Sends each datagram as sendTo does, in as few system calls as the system allows; returns
  // how many were sent. One that cannot be sent is lost and the rest are still tried.
  std::size_t sendBatch(std::span<const Outgoing> datagrams);

  // Makes a blocked receive return `closed` at once, and every later one too. Safe from any
  // thread, any number of times; never blocks, so it may run inside a Signal callback.
  void wake();

 private:
  struct Impl;
  explicit UdpServerSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
