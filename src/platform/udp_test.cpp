// The connected UDP socket against a real server socket on 127.0.0.1.
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/signal.h"
#include "platform/thread.h"
#include "platform/udp_server.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs the client socket against a server on the loopback address and checks what arrives, what is
// refused and how a waiting receive ends. Port 0 lets the system pick a free port, so each socket
// test first binds a server, reads the chosen port from localEndpoint() and connects to that.
// Where data is expected the deadline is 10 seconds, so a lost datagram fails the test instead of
// hanging it. The last test opens no socket and runs resolveUdp4 over a table of addresses.
const Ipv4Endpoint kLoopbackAnyPort{{127, 0, 0, 1}, 0};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Uses EXPECT_TRUE because an ASSERT macro returns without a value, which this function cannot do.
// The caller owns the socket.
std::unique_ptr<UdpServerSocket> bindServer() {
  auto server = UdpServerSocket::bind(kLoopbackAnyPort);
  EXPECT_TRUE(server.ok()) << server.error().message;
  return std::move(*server);
}

std::unique_ptr<UdpConnection> connectTo(const Ipv4Endpoint& remote) {
  auto conn = UdpConnection::connect(remote);
  EXPECT_TRUE(conn.ok()) << conn.error().message;
  return std::move(*conn);
}

TEST(UdpConnection, ExchangesDatagramsWithItsPeerOnly) {
  auto server = bindServer();
  auto client = connectTo(server->localEndpoint());
  ASSERT_EQ(*client->send(bytes("ping")), 4u);

  Bytes buf(2048);
  auto got = server->receiveFrom(buf, monoNow() + 10s);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->size), bytes("ping"));
  // The sender the server sees has to match the port the system gave the client at connect.
  EXPECT_EQ(got->from, client->localEndpoint());

  // A stranger writing to the client's port is not heard: the socket is connected.
  auto stranger = connectTo(client->localEndpoint());
  ASSERT_TRUE(stranger->send(bytes("stranger")).ok());
  // Sent after the stranger's datagram: if the client accepted strangers, the next receive would
  // yield "stranger", not "pong".
  ASSERT_TRUE(server->sendTo(bytes("pong"), got->from).ok());

  auto n = client->receive(buf, monoNow() + 10s);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), bytes("pong"));
  // The timeout shows that the stranger's datagram was dropped, not just delivered after the pong.
  n = client->receive(buf, monoNow() + 100ms);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::timeout);
}

TEST(UdpConnection, DeadlineEndsTheWaitNotBefore) {
  auto server = bindServer();
  auto client = connectTo(server->localEndpoint());
  Bytes buf(64);
  const MonoTime deadline = monoNow() + 150ms;
  auto n = client->receive(buf, deadline);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::timeout);
  // The wait may overrun its deadline but not undercut it; the 5 seconds below leave room for a
  // busy machine.
  EXPECT_GE(monoNow(), deadline);
  EXPECT_LT(monoNow(), deadline + 5s);
  // A deadline already past answers at once.
  n = client->receive(buf, monoNow() - 1s);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::timeout);
}

TEST(UdpConnection, LongDatagramIsCutToTheBuffer) {
  auto server = bindServer();
  auto client = connectTo(server->localEndpoint());
  ASSERT_TRUE(server->sendTo(Bytes(3000, 7), client->localEndpoint()).ok());
  Bytes buf(2048);
  auto n = client->receive(buf, monoNow() + 10s);
  ASSERT_TRUE(n.ok());
  // 3000 bytes into a 2048-byte buffer count as a success with 2048; the caller gets no error for
  // the 952 bytes lost.
  EXPECT_EQ(*n, 2048u);
}

// A closed port answers with ICMP port unreachable; the system reports it on the next call,
// once, and the socket goes on working.
TEST(UdpConnection, PortUnreachableIsRefusedAndTransient) {
  // Leaving the inner block destroys the server but keeps its port number here, so the client aims
  // at a port that was just given up.
  Ipv4Endpoint closedPort;
  {
    auto server = bindServer();
    closedPort = server->localEndpoint();
  }
  auto client = connectTo(closedPort);
  // Sending succeeds because a refusal can only come back after the datagram has left.
  ASSERT_TRUE(client->send(bytes("anyone?")).ok());
  Bytes buf(64);
  auto n = client->receive(buf, monoNow() + 10s);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::refused) << n.error().message;
  // The first receive used up the report, so this one finds nothing and runs into its deadline.
  n = client->receive(buf, monoNow() + 100ms);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::timeout) << n.error().message;
}

TEST(UdpConnection, CloseWakesABlockedReceiveAndEndsLaterCalls) {
  auto server = bindServer();
  auto client = connectTo(server->localEndpoint());
  Signal entered;
  // Written by the reader thread and read here only after join(), so it needs no lock.
  Result<std::size_t> blocked = Error("not run");
  JoiningThread reader([&] {
    Bytes buf(64);
    entered.raise();
    // Without a deadline and with no datagram sent, this wait depends on close() to end it.
    blocked = client->receive(buf, std::nullopt);
  });
  entered.wait();
  std::this_thread::sleep_for(50ms);  // lets the reader reach its wait; the outcome is the same
  const MonoTime closedAt = monoNow();
  client->close();
  reader.join();
  EXPECT_LT(monoNow() - closedAt, 5s);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, ErrorKind::closed);

  Bytes buf(64);
  auto n = client->receive(buf, monoNow() + 10s);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::closed);
  auto sent = client->send(bytes("late"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, ErrorKind::closed);
  // A repeated close() has to be accepted, since the destructor calls it again.
  client->close();
}

TEST(ResolveUdp4, ParsesAddressesWithoutAskingTheNetwork) {
  using namespace std::string_view_literals;
  static const struct {
    // A view carries its length, so the last row can hold a NUL in the middle; its sv suffix keeps
    // the characters after it.
    std::string_view address;
    bool ok;
    Ipv4Endpoint want;
  } kCases[] = {
      {"127.0.0.1:58761", true, {{127, 0, 0, 1}, 58761}},
      {"10.1.2.3:0", true, {{10, 1, 2, 3}, 0}},
      {"localhost:5201", true, {{127, 0, 0, 1}, 5201}},
      {"[127.0.0.1]:7", true, {{127, 0, 0, 1}, 7}},
      {"[::1]:58761", false, {}},
      {"::1:58761", false, {}},
      {"127.0.0.1", false, {}},
      {"127.0.0.1:", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:-1", false, {}},
      {"127.0.0.1:1x", false, {}},
      {"[127.0.0.1:7", false, {}},
      // The system would stop reading the name at the NUL and resolve "localhost".
      {"localhost\0.invalid:7"sv, false, {}},
  };
  for (const auto& c : kCases) {
    auto got = resolveUdp4(c.address);
    EXPECT_EQ(got.ok(), c.ok) << c.address;
    // A value exists only on success; a mismatch of the two flags has already been reported above.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

}  // namespace
}  // namespace vantor
