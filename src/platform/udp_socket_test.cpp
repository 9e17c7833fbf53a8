// The UDP socket on 127.0.0.1: connected and bound, datagrams with their sender, batches,
// deadlines, ICMP errors, and close.
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/signal.h"
#include "platform/thread.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Ipv4Endpoint kLoopbackAnyPort{{127, 0, 0, 1}, 0};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<UdpSocket> bindLoopback() {
  auto socket = UdpSocket::bind(kLoopbackAnyPort);
  EXPECT_TRUE(socket.ok()) << socket.error().message;
  return std::move(*socket);
}

std::unique_ptr<UdpSocket> connectTo(const Ipv4Endpoint& remote) {
  auto socket = UdpSocket::connect(remote);
  EXPECT_TRUE(socket.ok()) << socket.error().message;
  return std::move(*socket);
}

TEST(UdpSocket, ConnectedExchangesDatagramsWithItsPeerOnly) {
  auto server = bindLoopback();
  auto client = connectTo(server->localEndpoint());
  ASSERT_EQ(*client->send(bytes("ping")), 4u);

  Bytes buf(2048);
  auto got = server->receiveFrom(buf, monoNow() + 10s);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->size), bytes("ping"));
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->from, client->localEndpoint());
  EXPECT_EQ(got->to, kLoopbackAnyPort.address);

  // A stranger writing to the client's port is not heard: the socket is connected.
  auto stranger = bindLoopback();
  ASSERT_TRUE(stranger->sendTo(bytes("stranger"), client->localEndpoint()).ok());
  ASSERT_TRUE(server->sendTo(bytes("pong"), got->from).ok());

  auto back = client->receiveFrom(buf, monoNow() + 10s);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + back->size), bytes("pong"));
  EXPECT_EQ(back->from, server->localEndpoint());
  back = client->receiveFrom(buf, monoNow() + 100ms);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().kind, ErrorKind::timeout);
}

// A connected socket's datagram carries the instant the system took it in, not the instant of the
// late read; a bound socket's (the probe server's) carries none. Windows stamps nothing here.
// Linux turns arrival stamps on in a worker of its own once the first socket asks, and stamps at
// the read until then, so the exchange is repeated until a stamp shows the wait.
TEST(UdpSocket, ConnectedStampsArrivalsBoundDoesNot) {
  auto server = bindLoopback();
  auto client = connectTo(server->localEndpoint());
  Bytes buf(2048);
  bool sawTheWait = false;
  const MonoTime giveUp = monoNow() + 20s;
  while (!sawTheWait && monoNow() < giveUp) {
    [[maybe_unused]] const Instant beforeSend = now();
    ASSERT_EQ(*client->send(bytes("ping")), 4u);
    ASSERT_TRUE(server->sendTo(bytes("pong"), client->localEndpoint()).ok());
    std::this_thread::sleep_for(150ms);  // both datagrams wait while the readers are elsewhere
    [[maybe_unused]] const Instant beforeRead = now();

    auto atServer = server->receiveFrom(buf, monoNow() + 10s);
    ASSERT_TRUE(atServer.ok()) << atServer.error().message;
    EXPECT_FALSE(atServer->stamp);
    auto atClient = client->receiveFrom(buf, monoNow() + 10s);
    ASSERT_TRUE(atClient.ok()) << atClient.error().message;
    [[maybe_unused]] const Instant afterRead = now();
#ifdef _WIN32
    EXPECT_FALSE(atClient->stamp);
    sawTheWait = true;
#else
    ASSERT_TRUE(atClient->stamp);
    EXPECT_FALSE(atClient->stamp->mono);
    EXPECT_GE(wallDifference(beforeSend, *atClient->stamp), -1ms);  // microsecond stamps round
    EXPECT_GE(wallDifference(*atClient->stamp, afterRead), -1ms);
    sawTheWait = wallDifference(*atClient->stamp, beforeRead) > 100ms;
#endif
  }
  EXPECT_TRUE(sawTheWait) << "no stamp taken before the read";
}

// Bound to 0.0.0.0, the socket takes what waits in one batch, tells the local address each
// datagram was sent to, and a batch of replies can leave from that address.
TEST(UdpSocket, TakesBatchesAndRepliesFromTheAddressAskedFor) {
  auto server = UdpSocket::bind(Ipv4Endpoint{{0, 0, 0, 0}, 0});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const Ipv4Endpoint serverAt{{127, 0, 0, 1}, (*server)->localEndpoint().port};
  auto client = bindLoopback();
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->sendTo(Bytes{i}, serverAt).ok());
  }
  std::vector<Bytes> buffers(4, Bytes(16));
  std::vector<UdpSocket::Slot> slots;
  for (auto& b : buffers) slots.push_back({b, {}});
  Bytes seen;
  std::vector<UdpSocket::Outgoing> replies;
  while (seen.size() < 3) {
    auto got = (*server)->receiveBatch(std::span(slots).first(4 - seen.size()), monoNow() + 10s,
                                       UdpSocket::Deadline::coarse);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_GE(*got, 1u);
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& d = slots[i].datagram;
      EXPECT_EQ(d.size, 1u);
      EXPECT_EQ(d.from, client->localEndpoint());
      EXPECT_EQ(d.to, serverAt.address);
      seen.push_back(buffers[i][0]);
      replies.push_back({std::span<const std::uint8_t>(), d.from, d.to});
    }
  }
  EXPECT_EQ(seen, (Bytes{0, 1, 2}));
  EXPECT_EQ((*server)->sendBatch(replies), 3u);
  Bytes buffer(16);
  for (int i = 0; i < 3; ++i) {
    auto back = client->receiveFrom(buffer, monoNow() + 10s);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->from, serverAt);
  }
}

// A closed port answers with ICMP port unreachable; the system reports it on the next call,
// once, and the socket goes on working.
TEST(UdpSocket, PortUnreachableIsRefusedAndTransient) {
  Ipv4Endpoint closedPort;
  {
    auto server = bindLoopback();
    closedPort = server->localEndpoint();
  }
  auto client = connectTo(closedPort);
  ASSERT_TRUE(client->send(bytes("anyone?")).ok());
  Bytes buf(64);
  auto got = client->receiveFrom(buf, monoNow() + 10s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::refused) << got.error().message;
  got = client->receiveFrom(buf, monoNow() + 100ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::timeout) << got.error().message;
}

// A larger receive buffer is asked for at bind; the system may cap it, never shrink it.
TEST(UdpSocket, AsksForTheReceiveBufferGiven) {
  auto plain = bindLoopback();
  auto large = UdpSocket::bind(kLoopbackAnyPort, {.receiveBuffer = 1 << 20});
  ASSERT_TRUE(large.ok()) << large.error().message;
  EXPECT_GT(plain->receiveBufferSize(), 0u);
  EXPECT_GE((*large)->receiveBufferSize(), plain->receiveBufferSize());
}

TEST(UdpSocket, BindingATakenPortFailsWithItsAddress) {
  auto first = bindLoopback();
  const Ipv4Endpoint taken = first->localEndpoint();
  auto second = UdpSocket::bind(taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message.rfind("listen udp " + taken.text() + ": ", 0), 0u)
      << second.error().message;
}

// Every wait below runs on a connected and on a bound socket, with both precisions: a coarse
// one waits in the receive itself where the system allows, an exact one in poll().
struct WaitCase {
  bool connected;
  UdpSocket::Deadline precision;
};

std::string caseName(const WaitCase& c) {
  return std::string(c.connected ? "connected_" : "bound_") +
         (c.precision == UdpSocket::Deadline::exact ? "exact" : "coarse");
}

// Names the case in test listings (else GoogleTest prints the struct's bytes).
void PrintTo(const WaitCase& c, std::ostream* out) { *out << caseName(c); }

class UdpSocketWait : public ::testing::TestWithParam<WaitCase> {
 protected:
  // The socket under test and a peer that may write to it.
  void SetUp() override {
    peer_ = bindLoopback();
    socket_ = GetParam().connected ? connectTo(peer_->localEndpoint()) : bindLoopback();
  }

  Result<UdpSocket::Datagram> receive(std::span<std::uint8_t> buffer,
                                      std::optional<MonoTime> deadline) {
    return socket_->receiveFrom(buffer, deadline, GetParam().precision);
  }
  void peerSends(const Bytes& data) {
    ASSERT_TRUE(peer_->sendTo(data, socket_->localEndpoint()).ok());
  }

  std::unique_ptr<UdpSocket> peer_;
  std::unique_ptr<UdpSocket> socket_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, UdpSocketWait,
                         ::testing::Values(WaitCase{false, UdpSocket::Deadline::exact},
                                           WaitCase{false, UdpSocket::Deadline::coarse},
                                           WaitCase{true, UdpSocket::Deadline::exact},
                                           WaitCase{true, UdpSocket::Deadline::coarse}),
                         [](const auto& info) { return caseName(info.param); });

// An empty datagram is delivered as one of size 0: it must not read as the end of the socket.
TEST_P(UdpSocketWait, ReportsTruncatedAndEmptyDatagrams) {
  peerSends(Bytes(3000, 0xab));
  peerSends({});
  Bytes buffer(2048);
  auto first = receive(buffer, monoNow() + 10s);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->size, 2048u);
  EXPECT_TRUE(first->truncated);
  auto second = receive(buffer, monoNow() + 10s);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->size, 0u);
  EXPECT_FALSE(second->truncated);
  EXPECT_EQ(second->from, peer_->localEndpoint());
}

TEST_P(UdpSocketWait, DeadlineEndsTheWaitNotBefore) {
  Bytes buffer(16);
  const MonoTime deadline = monoNow() + 50ms;
  auto got = receive(buffer, deadline);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::timeout);
  EXPECT_GE(monoNow(), deadline);

  // A deadline already past answers at once.
  auto passed = receive(buffer, monoNow() - 1s);
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().kind, ErrorKind::timeout);

  // A datagram that arrives while a later wait is on is still handed over.
  JoiningThread sender([&] {
    std::this_thread::sleep_for(20ms);
    peerSends(Bytes{5});
  });
  auto arrived = receive(buffer, monoNow() + 10s);
  ASSERT_TRUE(arrived.ok()) << arrived.error().message;
  EXPECT_EQ(buffer[0], 5);
}

// A datagram already waiting is delivered even when the deadline has passed.
TEST_P(UdpSocketWait, PassedDeadlineStillDeliversWaitingDatagram) {
  peerSends(Bytes{7});
  Bytes buffer(16);
  auto got = receive(buffer, monoNow() - 1s);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(buffer[0], 7);
}

// close() from another thread ends a receive blocked without a deadline or with a far one, at
// once, and every later call; the socket's own thread never has to look. On a system where
// closing a descriptor wakes nobody, only the wake-up close() sends can end the wait.
TEST_P(UdpSocketWait, CloseWakesABlockedReceiveAndEndsLaterCalls) {
  for (const bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline ? "with a deadline" : "without a deadline");
    SetUp();
    Signal entered;
    Result<UdpSocket::Datagram> blocked = Error("not run");
    JoiningThread reader([&] {
      Bytes buf(64);
      entered.raise();
      blocked = receive(buf, withDeadline ? std::optional(monoNow() + 60s) : std::nullopt);
    });
    entered.wait();
    std::this_thread::sleep_for(50ms);  // lets the reader reach its wait; either order must work
    const MonoTime closedAt = monoNow();
    socket_->close();
    reader.join();
    EXPECT_LT(monoNow() - closedAt, 5s);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().kind, ErrorKind::closed);

    Bytes buf(64);
    auto later = receive(buf, monoNow() + 10s);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind, ErrorKind::closed);
    if (GetParam().connected) {
      auto sent = socket_->send(bytes("late"));
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().kind, ErrorKind::closed);
    } else {
      const Status sent = socket_->sendTo(bytes("late"), peer_->localEndpoint());
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().kind, ErrorKind::closed);
      const UdpSocket::Outgoing late{bytes("late"), peer_->localEndpoint(), {}};
      EXPECT_EQ(socket_->sendBatch(std::span(&late, 1)), 0u);
    }
    EXPECT_EQ(socket_->receiveBufferSize(), 0u);
    socket_->close();
  }
}

TEST(ResolveUdp4, ParsesAddressesWithoutAskingTheNetwork) {
  using namespace std::string_view_literals;
  static const struct {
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
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

}  // namespace
}  // namespace vantor
