// The bound UDP server socket: datagrams with their sender, deadlines, wake-up.
#include "platform/udp_server.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thread.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Port 0 has the system pick a free port, so sockets bound here do not collide; the real port
// comes from localEndpoint().
const Ipv4Endpoint kLoopbackAnyPort{{127, 0, 0, 1}, 0};

std::unique_ptr<UdpServerSocket> bindLoopback() {
  auto socket = UdpServerSocket::bind(kLoopbackAnyPort);
  EXPECT_TRUE(socket.ok()) << (socket ? "" : socket.error().message);
  return std::move(*socket);
}

TEST(UdpServerSocket, ReceivesWithSenderAndSendsBack) {
  auto server = bindLoopback();
  auto client = bindLoopback();
  const Ipv4Endpoint serverAt = server->localEndpoint();
  ASSERT_NE(serverAt.port, 0);
  EXPECT_EQ(serverAt.address, kLoopbackAnyPort.address);

  const std::vector<std::uint8_t> request = {1, 2, 3, 4, 5};
  ASSERT_TRUE(client->sendTo(request, serverAt).ok());
  std::vector<std::uint8_t> buffer(64);
  // The ten seconds only bound a failing run: the receive returns as soon as the datagram is
  // there.
  auto got = server->receiveFrom(buffer, monoNow() + 10s);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->size, request.size());
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->from, client->localEndpoint());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 5), request);

  ASSERT_TRUE(server->sendTo(std::vector<std::uint8_t>{9}, got->from).ok());
  auto back = client->receiveFrom(buffer, monoNow() + 10s);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->size, 1u);
  EXPECT_EQ(back->from, serverAt);
}

// Bound to 0.0.0.0, the socket takes what waits in one batch, tells the local address each
// datagram was sent to, and a batch of replies can leave from that address.
TEST(UdpServerSocket, TakesBatchesAndRepliesFromTheAddressAskedFor) {
  auto server = UdpServerSocket::bind(Ipv4Endpoint{{0, 0, 0, 0}, 0});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const Ipv4Endpoint serverAt{{127, 0, 0, 1}, (*server)->localEndpoint().port};
  auto client = bindLoopback();
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->sendTo(std::vector<std::uint8_t>{i}, serverAt).ok());
  }
  // Four buffers for three datagrams leave one slot spare, so a batch must return with what waits
  // and not hold out for a full set. The slots only point into these vectors, which therefore must
  // not be resized while in use.
  std::vector<std::vector<std::uint8_t>> buffers(4, std::vector<std::uint8_t>(16));
  std::vector<UdpServerSocket::Slot> slots;
  for (auto& b : buffers) slots.push_back({b, {}});
  std::vector<std::uint8_t> seen;
  std::vector<UdpServerSocket::Outgoing> replies;
  // A batch promises no more than one datagram, so the loop goes on until three are in. The span
  // offered shrinks with it: four slots at first, three once one datagram has been seen.
  while (seen.size() < 3) {
    auto got = (*server)->receiveBatch(std::span(slots).first(4 - seen.size()), monoNow() + 10s,
                                       UdpServerSocket::Deadline::coarse);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_GE(*got, 1u);
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& d = slots[i].datagram;
      EXPECT_EQ(d.size, 1u);
      EXPECT_EQ(d.from, client->localEndpoint());
      EXPECT_EQ(d.to, serverAt.address);
      // Every batch fills the slots from index 0 again, so the byte is copied out before the next
      // round overwrites it.
      seen.push_back(buffers[i][0]);
      // The reply swaps the two addresses: it goes to the sender and leaves from the address the
      // datagram was sent to. It carries no bytes, since only its source is checked.
      replies.push_back({std::span<const std::uint8_t>(), d.from, d.to});
    }
  }
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ((*server)->sendBatch(replies), 3u);
  std::vector<std::uint8_t> buffer(16);
  for (int i = 0; i < 3; ++i) {
    auto back = client->receiveFrom(buffer, monoNow() + 10s);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->from, serverAt);
  }
}

// Every wait below runs with both precisions: a coarse one waits in the receive itself where
// the system allows, an exact one in poll().
class UdpServerWait : public ::testing::TestWithParam<UdpServerSocket::Deadline> {};

INSTANTIATE_TEST_SUITE_P(Precision, UdpServerWait,
                         ::testing::Values(UdpServerSocket::Deadline::exact,
                                           UdpServerSocket::Deadline::coarse),
                         [](const auto& info) {
                           // The returned text ends the test's name, as in
                           // "DeadlineEndsTheWaitAsTimeout/exact", so a failure shows which
                           // precision it ran with.
                           return info.param == UdpServerSocket::Deadline::exact ? "exact"
                                                                                 : "coarse";
                         });

// An empty datagram is delivered as one of size 0: it must not read as the end of the socket.
TEST_P(UdpServerWait, ReportsTruncatedAndEmptyDatagrams) {
  auto server = bindLoopback();
  auto client = bindLoopback();
  // Of these 3000 bytes 2048 fit the buffer below; the other 952 must be dropped and not turn up
  // in the next receive.
  std::vector<std::uint8_t> big(3000, 0xab);
  ASSERT_TRUE(client->sendTo(big, server->localEndpoint()).ok());
  ASSERT_TRUE(client->sendTo({}, server->localEndpoint()).ok());
  std::vector<std::uint8_t> buffer(2048);
  auto first = server->receiveFrom(buffer, monoNow() + 10s, GetParam());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size, 2048u);
  EXPECT_TRUE(first->truncated);
  auto second = server->receiveFrom(buffer, monoNow() + 10s, GetParam());
  ASSERT_TRUE(second.ok());
  // The receive counts datagrams, not bytes, when it decides whether something came, so a size of
  // 0 still ends the wait with success.
  EXPECT_EQ(second->size, 0u);
  EXPECT_FALSE(second->truncated);
  EXPECT_EQ(second->from, client->localEndpoint());
}

TEST_P(UdpServerWait, DeadlineEndsTheWaitAsTimeout) {
  auto server = bindLoopback();
  std::vector<std::uint8_t> buffer(16);
  const MonoTime start = monoNow();
  auto got = server->receiveFrom(buffer, start + 50ms, GetParam());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::timeout);
  // Only the lower bound is checked, because a coarse wait may end late by up to kCoarseSlack. It
  // cannot end early: a receive that came back empty compares the clock with the deadline before
  // it reports a timeout.
  EXPECT_GE(monoNow() - start, 50ms);

  // With the deadline already past, a coarse receive takes the poll() path as well, so it reports
  // the timeout without first sitting out the socket's receive timeout.
  auto passed = server->receiveFrom(buffer, start - 1s, GetParam());
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().kind, ErrorKind::timeout);

  // A datagram that arrives while a later wait is on is still handed over.
  auto client = bindLoopback();
  // The pause makes it likely that the receive below is already waiting when the datagram is sent.
  JoiningThread sender([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(client->sendTo(std::vector<std::uint8_t>{5}, server->localEndpoint()).ok());
  });
  auto arrived = server->receiveFrom(buffer, monoNow() + 10s, GetParam());
  ASSERT_TRUE(arrived.ok()) << arrived.error().message;
  EXPECT_EQ(buffer[0], 5);
}

// A datagram already waiting is delivered even when the deadline has passed.
TEST_P(UdpServerWait, PassedDeadlineStillDeliversWaitingDatagram) {
  auto server = bindLoopback();
  auto client = bindLoopback();
  ASSERT_TRUE(client->sendTo(std::vector<std::uint8_t>{7}, server->localEndpoint()).ok());
  std::vector<std::uint8_t> buffer(16);
  // The socket is polled before the clock is looked at, and a readable socket goes straight on to
  // the receive; the deadline matters only when nothing waits.
  auto got = server->receiveFrom(buffer, monoNow() - 1s, GetParam());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(buffer[0], 7);
}

TEST_P(UdpServerWait, WakeEndsBlockedAndLaterReceives) {
  // The two cases reach different waits. Where shutdown wakes a receive, one without a deadline
  // blocks in the receive itself for both precisions; with a deadline the exact one blocks in
  // poll() and needs the wake pipe instead.
  for (const bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline ? "with a deadline" : "without a deadline");
    auto server = bindLoopback();
    std::vector<std::uint8_t> buffer(16);
    std::optional<Error> blockedError;
    JoiningThread receiver([&] {
      auto got = server->receiveFrom(
          buffer, withDeadline ? std::optional(monoNow() + 60s) : std::nullopt, GetParam());
      // Written by the receiving thread and read here only after join(), so it needs no lock.
      if (!got) blockedError = got.error();
    });
    std::this_thread::sleep_for(20ms);  // lets the receiver block first; either order must work
    server->wake();
    receiver.join();
    ASSERT_TRUE(blockedError.has_value());
    EXPECT_EQ(blockedError->kind, ErrorKind::closed);

    // The second wake() returns early because the flag is already set. The receive after it sees
    // that flag before it waits, so its ten seconds are not used up.
    server->wake();
    auto later = server->receiveFrom(buffer, monoNow() + 10s, GetParam());
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind, ErrorKind::closed);
  }
}

// A larger receive buffer is asked for at bind; the system may cap it, never shrink it.
TEST(UdpServerSocket, AsksForTheReceiveBufferGiven) {
  auto plain = bindLoopback();
  auto large = UdpServerSocket::bind(kLoopbackAnyPort, {.receiveBuffer = 1 << 20});
  ASSERT_TRUE(large.ok()) << large.error().message;
  EXPECT_GT(plain->receiveBufferSize(), 0u);
  // The full 1 MiB is not expected, as the cap differs between machines. Both sizes come from the
  // same call, so any halving it does applies to both sides.
  EXPECT_GE((*large)->receiveBufferSize(), plain->receiveBufferSize());
}

TEST(UdpServerSocket, BindingATakenPortFailsWithItsAddress) {
  // This socket has to stay open to the end of the test, since it is what keeps the port taken.
  auto first = bindLoopback();
  const Ipv4Endpoint taken = first->localEndpoint();
  auto second = UdpServerSocket::bind(taken);
  ASSERT_FALSE(second.ok());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test; the system's own text after it is left open.
  EXPECT_EQ(second.error().message.rfind("listen udp " + taken.text() + ": ", 0), 0u)
      << second.error().message;
}

}  // namespace
}  // namespace vantor
