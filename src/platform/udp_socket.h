// The IPv4 UDP socket of the client and of the probe server: connected to one server or bound to
// a local address, with read deadlines, ICMP errors told apart, batches of datagrams where the
// system takes several in one call, and a close that wakes a blocked call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/clock.h"
#include "platform/ipv4.h"
#include "platform/result.h"

namespace vantor {

// Resolves "host:port" (the host in square brackets when it holds a colon) to one IPv4 address
// and port. A dotted-decimal host is taken as it is; a name goes to the system resolver, whose
// first IPv4 answer is used. A host with a colon is an IPv6 literal and fails without a
// lookup. The error carries the platform's text.
Result<Ipv4Endpoint> resolveUdp4(std::string_view address);

// An IPv4 UDP socket, close-on-exec. Made by connect(), it sends only to its remote address,
// receives only from there, and the system reports the ICMP errors that come back for its
// datagrams. Made by bind(), it sends to any address and receives from any; bound to 0.0.0.0,
// it learns the local address each datagram was sent to, and a reply can leave from that
// address. One thread may receive while any others send, and any thread may close.
class UdpSocket {
 public:
  // Opens a socket connected to `remote`, the local address and port chosen by the system.
  // Where the system can, it stamps each arriving datagram (Datagram::stamp), so that a round
  // trip does not include the time the receiving thread took to be scheduled.
  // The error carries the platform's text: "dial udp 127.0.0.1:58761: ...".
  static Result<std::unique_ptr<UdpSocket>> connect(const Ipv4Endpoint& remote);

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
  static Result<std::unique_ptr<UdpSocket>> bind(const Ipv4Endpoint& local, BindOptions options);
  static Result<std::unique_ptr<UdpSocket>> bind(const Ipv4Endpoint& local) {
    return bind(local, BindOptions{});
  }

  // Closes the socket (see close()). No call may still run in another thread.
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The local address and port (the bound address, with the port the system chose for 0).
  Ipv4Endpoint localEndpoint() const;

  // The bytes of datagrams the receive buffer holds, as the system reports them; 0 once closed.
  std::size_t receiveBufferSize() const;

  // One received datagram: `size` bytes of it were stored in the caller's buffer; `truncated`
  // is true when it was longer than the buffer and its tail was discarded. `to` is the local
  // address it was sent to: the socket's own, or on a socket bound to 0.0.0.0 the address the
  // system reports (0.0.0.0 where it reports none). `stamp`, on a connected socket where the
  // system stamps arrivals (Linux, macOS, the BSDs), is the instant the system took the
  // datagram in, on the wall clock only (no monotonic reading); none elsewhere.
  struct Datagram {
    std::size_t size = 0;
    bool truncated = false;
    Ipv4Endpoint from;
    Ipv4Address to{};
    std::optional<Instant> stamp;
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
    Ipv4Address from{};
  };

  // How closely a receive keeps its deadline.
  enum class Deadline {
    exact,   // the wait ends as soon after the deadline as the system's timers allow
    coarse,  // it may end up to kCoarseSlack late; where the system allows, the thread then
             // waits in the receive itself, which hands over an arriving datagram sooner
  };
  static constexpr Nanos kCoarseSlack = std::chrono::milliseconds(50);

  // Waits for one datagram until `deadline` (none: without limit) and stores it in `buffer`;
  // a datagram already waiting is delivered even when the deadline has passed. Errors: kind
  // `timeout` when the deadline passes first; kind `closed` once close() has begun (at once for
  // every later call); kind `refused` when the system reports an ICMP error (port, host or
  // network unreachable) that came back for an earlier datagram, which is transient: the
  // socket stays usable; kind `other` when the socket itself fails. Only one thread may
  // receive at a time.
  Result<Datagram> receiveFrom(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline,
                               Deadline precision = Deadline::exact);

  // Waits as receiveFrom does, then fills slots in order with the first datagram and any
  // others already waiting, where the system takes several in one call; returns how many
  // slots it filled (at least one). Errors as receiveFrom's.
  Result<std::size_t> receiveBatch(std::span<Slot> slots, std::optional<MonoTime> deadline,
                                   Deadline precision = Deadline::exact);

  // Connected socket: sends `data` as one datagram to the remote address and returns the
  // number of bytes the system took. Waits while the send buffer is full, until close().
  // Errors: kind `closed` once close() has begun; kind `refused` when the system reports an
  // ICMP error that came back for an earlier datagram (the datagram was not sent; the socket
  // stays usable); kind `other` for the rest.
  Result<std::size_t> send(std::span<const std::uint8_t> data);

  // Bound socket: sends `data` as one datagram to `to`. Never blocks: a full send buffer is an
  // error, and the datagram is lost as it could be on the network. Errors as send()'s.
  Status sendTo(std::span<const std::uint8_t> data, const Ipv4Endpoint& to);

  // Bound socket: sends each datagram as sendTo does, in as few system calls as the system
  // allows; returns how many were sent. One that cannot be sent is lost and the rest are still
  // tried. Sends nothing once close() has begun.
  std::size_t sendBatch(std::span<const Outgoing> datagrams);

  // Closes the socket: a call blocked in another thread returns `closed` at once, and so does
  // every later call. The system's handles are released as soon as no call uses them: by
  // close() itself when none does, else by the last call to return. Safe from any thread, any
  // number of times; never waits for another thread, so it may run inside a Signal callback.
  void close();

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
