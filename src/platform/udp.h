// A connected IPv4 UDP socket for clients: read deadlines, ICMP errors told apart, and a close
// that wakes a blocked receive.
#pragma once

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

// An IPv4 UDP socket connected to one remote address: it sends only there and receives only
// from there. Close-on-exec. One thread may receive while another sends and a third closes.
class UdpConnection {
 public:
  // Opens a socket connected to `remote`, the local address and port chosen by the system.
  // The error carries the platform's text.
  static Result<std::unique_ptr<UdpConnection>> connect(const Ipv4Endpoint& remote);

  // Closes the socket (see close()).
  ~UdpConnection();
  UdpConnection(const UdpConnection&) = delete;
  UdpConnection& operator=(const UdpConnection&) = delete;

  // The local address and port the system chose.
  Ipv4Endpoint localEndpoint() const;

  // Sends `data` as one datagram and returns the number of bytes the system took. Waits while
  // the send buffer is full, until close(). Errors: kind `closed` after close(); kind `refused`
  // when the system reports an ICMP error that came back for an earlier datagram (the datagram
  // was not sent; the socket stays usable); kind `other` for the rest.
  Result<std::size_t> send(std::span<const std::uint8_t> data);

  // Waits for one datagram until `deadline` (none: without limit), stores it in `buffer` and
  // returns the number of bytes stored; a longer datagram is cut to the buffer's size. Errors:
  // kind `timeout` when the deadline passes first; kind `closed` once close() has begun (at
  // once for every later call); kind `refused` when the system reports an ICMP error (port,
  // host or network unreachable) that came back for an earlier datagram, which is transient:
  // the socket stays usable; kind `other` when the socket itself fails.
  Result<std::size_t> receive(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline);

  // Closes the socket. A send or receive blocked in another thread returns `closed` at once,
  // and so does every later call; close() returns once no call uses the socket any more and
  // the descriptor has been released. Safe from any thread, any number of times.
  void close();

 private:
  struct Impl;
  explicit UdpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
