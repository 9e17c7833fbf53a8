// The probe server's core on a real loopback socket, driven by a small client built on the
// packet functions.
#include "probe_server.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "protocol/packet.h"
#include "test_client.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace testing_client;

// A probe server serving on 127.0.0.1 from its own thread for the life of the object.
class RunningServer {
 public:
  explicit RunningServer(ServerConfig config = {}) {
    config.listen = Ipv4Endpoint{{127, 0, 0, 1}, 0};
    auto created =
        ProbeServer::create(config, SecretBytes(kKeyBytes.data(), kKeyBytes.size()), &log_);
    if (!created) ADD_FAILURE() << created.error().message;
    server_ = std::move(*created);
    thread_ = std::jthread([this] { result_ = server_->serve(stop_); });
  }
  ~RunningServer() { stopAndJoin(); }

  Ipv4Endpoint at() const { return server_->localEndpoint(); }
  ServerStats stats() const { return server_->stats(); }

  // Waits until the server has handled `count` datagrams in all, so that every reply to them
  // has been sent.
  void waitHandled(std::uint64_t count) const {
    const MonoTime limit = monoNow() + kGenerous;
    while (server_->stats().datagramsReceived < count && monoNow() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(server_->stats().datagramsReceived, count);
  }

  // Stops the server and returns what it logged.
  std::string stopAndLog() {
    stopAndJoin();
    return log_.str();
  }

 private:
  void stopAndJoin() {
    if (!thread_.joinable()) return;
    stop_->cancel();
    thread_.join();
    EXPECT_FALSE(result_.has_value()) << result_->message;
  }

  std::ostringstream log_;  // written by the serving thread only, read after it ends
  std::unique_ptr<ProbeServer> server_;
  ContextPtr stop_ = Context::withCancel(Context::background());
  MaybeError result_;
  std::jthread thread_;
};

TEST(ProbeServer, AnswersHelloWithExactReply) {
  RunningServer server;
  TestClient client(server.at());
  const Nonce nonce = nonceOf(7);
  const double epoch = wallMillis();
  client.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonce, epoch)));
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), kHelloSize);
  const ParsedPacket parsed = readProbePacket(*reply, kKey);
  ASSERT_TRUE(parsed.ok);
  EXPECT_NE(parsed.header.session, SessionId{});

  probeHeader want;
  want.type = packetHelloReply;
  want.session = parsed.header.session;
  want.nonce = nonce;
  want.epoch = epoch;
  EXPECT_EQ(*reply, makeProbePacket(kHelloSize, kKey, want));
  server.waitHandled(1);
  client.expectNothing("one reply per hello");
}

TEST(ProbeServer, RepeatedHelloKeepsItsSession) {
  RunningServer server;
  TestClient client(server.at());
  TestClient neighbour(server.at());
  const double epoch = wallMillis();
  const SessionId first = client.open(nonceOf(1), epoch);
  EXPECT_EQ(client.open(nonceOf(1), epoch), first);
  EXPECT_EQ(client.open(nonceOf(1), epoch), first);
  EXPECT_EQ(server.stats().sessionsOpen, 1u);

  // Another nonce, another epoch or another address is another client's hello.
  EXPECT_NE(client.open(nonceOf(2), epoch), first);
  EXPECT_NE(client.open(nonceOf(1), epoch + 1), first);
  EXPECT_NE(neighbour.open(nonceOf(1), epoch), first);
  EXPECT_EQ(server.stats().sessionsOpen, 4u);
}

TEST(ProbeServer, EchoesProbesWithTheirFieldsCopied) {
  RunningServer server;
  TestClient client(server.at());
  const Nonce nonce = nonceOf(3);
  const SessionId session = client.open(nonce, wallMillis());
  static const std::uint32_t kSequences[] = {1, 2, 3, 0xffffffff, 0};
  for (std::uint32_t sequence : kSequences) {
    probeHeader probe = probeHeaderOf(session, nonce, sequence);
    client.send(makeProbePacket(kProbeSize, kKey, probe));
    auto echo = client.receive();
    ASSERT_TRUE(echo.has_value()) << sequence;
    probe.type = packetEcho;
    EXPECT_EQ(*echo, makeProbePacket(kProbeSize, kKey, probe)) << sequence;
  }
  server.waitHandled(1 + std::size(kSequences));
  client.expectNothing("one echo per probe");
}

// Each row is one datagram the server must not answer; a request it does answer follows each
// one, so that its reply must be the next thing the client sees.
TEST(ProbeServer, AnswersNothingItDoesNotAccept) {
  RunningServer server;
  TestClient client(server.at());
  const Nonce nonce = nonceOf(5);
  const double epoch = wallMillis();
  const SessionId session = client.open(nonce, epoch);
  SessionId unknown = session;
  unknown[0] ^= 0xff;

  auto hello = [&](auto change) {
    probeHeader h = helloHeader(nonceOf(90), wallMillis());
    change(h);
    return makeProbePacket(kHelloSize, kKey, h);
  };
  auto probe = [&](auto change) {
    probeHeader h = probeHeaderOf(session, nonce, 77);
    change(h);
    return makeProbePacket(kProbeSize, kKey, h);
  };
  auto same = [](probeHeader&) {};
  auto withTail = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  const struct {
    const char* name;
    Bytes datagram;
  } kCases[] = {
      {"hello under another key",
       makeProbePacket(kHelloSize, kOtherKey, helloHeader(nonceOf(90), wallMillis()))},
      {"hello of 1200 bytes",
       makeProbePacket(kProbeSize, kKey, helloHeader(nonceOf(90), wallMillis()))},
      {"hello one byte short", cut(hello(same))},
      {"hello one byte long", withTail(hello(same))},
      {"hello with a session", hello([&](probeHeader& h) { h.session = session; })},
      {"hello with a sequence", hello([](probeHeader& h) { h.sequence = 1; })},
      {"hello with a mono time", hello([](probeHeader& h) { h.mono = 1; })},
      {"hello from 330 s ahead", hello([](probeHeader& h) { h.epoch += 330'000; })},
      {"hello from 330 s behind", hello([](probeHeader& h) { h.epoch -= 330'000; })},
      {"hello reply sent to the server", hello([](probeHeader& h) { h.type = packetHelloReply; })},
      {"probe under another key",
       makeProbePacket(kProbeSize, kOtherKey, probeHeaderOf(session, nonce, 77))},
      {"probe of 80 bytes", makeProbePacket(kHelloSize, kKey, probeHeaderOf(session, nonce, 77))},
      {"probe one byte long", withTail(probe(same))},
      {"probe one byte short", cut(probe(same))},
      {"probe with an all-zero session", probe([](probeHeader& h) { h.session = {}; })},
      {"probe of an unknown session", probe([&](probeHeader& h) { h.session = unknown; })},
      {"probe with another nonce", probe([](probeHeader& h) { h.nonce = nonceOf(6); })},
      {"echo sent to the server", probe([](probeHeader& h) { h.type = packetEcho; })},
      {"hello type at 1200 bytes in the session",
       probe([](probeHeader& h) { h.type = packetHello; })},
      {"empty datagram", Bytes{}},
      {"oversized datagram", Bytes(3000, 0x50)},
  };
  std::uint32_t sentinel = 1000;
  std::uint64_t handled = 1;
  for (const auto& c : kCases) {
    client.send(c.datagram);
    client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, ++sentinel)));
    handled += 2;
    auto reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << c.name;
    const ParsedPacket parsed = readProbePacket(*reply, kKey);
    EXPECT_TRUE(parsed.ok) << c.name;
    EXPECT_EQ(parsed.header.type, packetEcho) << c.name;
    EXPECT_EQ(parsed.header.sequence, sentinel) << c.name;
  }
  server.waitHandled(handled);
  client.expectNothing("after the last case");
  EXPECT_EQ(server.stats().sessionsOpen, 1u);
}

TEST(ProbeServer, AcceptsHellosOnlyWithinTheSkew) {
  static const struct {
    std::chrono::seconds maxSkew;
    double offsetMillis;  // of the hello's epoch from the wall clock
    bool answered;
  } kCases[] = {
      {300s, 270'000, true}, {300s, -270'000, true}, {300s, 0, true},        {60s, 30'000, true},
      {60s, -30'000, true},  {60s, 120'000, false},  {60s, -120'000, false}, {0s, 3'600'000, false},
  };
  for (const auto& c : kCases) {
    ServerConfig config;
    config.maxSkew = c.maxSkew;
    RunningServer server(config);
    TestClient client(server.at());
    client.send(
        makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), wallMillis() + c.offsetMillis)));
    server.waitHandled(1);
    EXPECT_EQ(client.receive(30ms).has_value(), c.answered)
        << c.maxSkew.count() << " s, " << c.offsetMillis << " ms";
  }
}

// A probe is bound to the address its session's hello came from: the same session and nonce
// from another port are not answered there, nor echoed to the session's own address.
TEST(ProbeServer, IgnoresProbesFromAnotherPort) {
  RunningServer server;
  TestClient owner(server.at());
  TestClient stranger(server.at());
  const Nonce nonce = nonceOf(9);
  const SessionId session = owner.open(nonce, wallMillis());
  stranger.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 1)));
  server.waitHandled(2);
  stranger.expectNothing("probe from a foreign port");
  owner.expectNothing("probe from a foreign port, at the owner");
  owner.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 2)));
  auto echo = owner.receive();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(readProbePacket(*echo, kKey).header.sequence, 2u);
}

TEST(ProbeServer, RefusesSessionsBeyondTheLimit) {
  ServerConfig config;
  config.maxSessions = 2;
  RunningServer server(config);
  TestClient client(server.at());
  const double epoch = wallMillis();
  const SessionId first = client.open(nonceOf(1), epoch);
  client.open(nonceOf(2), epoch);
  client.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(3), epoch)));
  server.waitHandled(3);
  client.expectNothing("a third session");
  EXPECT_EQ(client.open(nonceOf(1), epoch), first);
  EXPECT_EQ(server.stats().sessionsOpen, 2u);
  EXPECT_NE(server.stopAndLog().find("refused: 2 sessions open"), std::string::npos);
}

TEST(ProbeServer, ExpiresIdleSessions) {
  ServerConfig config;
  config.idleTimeout = 1s;
  RunningServer server(config);
  TestClient client(server.at());
  const Nonce nonce = nonceOf(4);
  const SessionId session = client.open(nonce, wallMillis());
  const MonoTime limit = monoNow() + kGenerous;
  while (server.stats().sessionsOpen != 0 && monoNow() < limit) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.stats().sessionsOpen, 0u);
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 1)));
  server.waitHandled(2);
  client.expectNothing("probe of an expired session");
  EXPECT_NE(client.open(nonce, wallMillis()), SessionId{});

  const std::string log = server.stopAndLog();
  const std::string id = [&] {
    std::string hex;
    for (std::uint8_t b : session) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }();
  EXPECT_NE(log.find("session " + id + " opened for " + client.local().text() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("session " + id + " for " + client.local().text() + " expired\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKeyText), std::string::npos);
}

// Datagrams of random length and content, some dressed as PRT1 packets, get no answer, and
// the server goes on serving.
TEST(ProbeServer, SurvivesRandomDatagrams) {
  RunningServer server;
  TestClient client(server.at());
  std::mt19937 random(20240611);
  const Bytes hello = makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), wallMillis()));
  const Bytes probe = makeProbePacket(kProbeSize, kKey, probeHeaderOf({}, nonceOf(1), 1));
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    Bytes datagram;
    switch (i % 3) {
      case 0:
        datagram.resize(random() % 1600);
        break;
      case 1:
        datagram = (i % 2 == 0) ? hello : probe;
        break;
      case 2:
        datagram.resize(random() % 2 == 0 ? kHelloSize : kProbeSize);
        std::copy_n("PRT1", 4, datagram.begin());
        break;
    }
    for (std::size_t b = (i % 3 == 0 ? 0 : 4); b < datagram.size(); ++b) {
      if (i % 3 != 1 || random() % 64 == 0) datagram[b] = static_cast<std::uint8_t>(random());
    }
    if (i % 3 == 1 && datagram == hello) datagram[random() % datagram.size()] ^= 0x80;
    if (i % 3 == 1 && datagram == probe) datagram[random() % datagram.size()] ^= 0x80;
    client.send(datagram);
    // Paced in bursts, so that the loopback queue never overflows and every one is handled.
    if (i % 20 == 19) server.waitHandled(i + 1);
  }
  server.waitHandled(kCount);
  client.expectNothing("random datagrams");
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
  EXPECT_NE(client.open(nonceOf(2), wallMillis()), SessionId{});
}

TEST(ProbeServer, DelaysEchoesWithoutHoldingOthers) {
  ServerConfig config;
  config.echoDelay = 1s;
  RunningServer server(config);
  TestClient client(server.at());
  TestClient other(server.at());
  const Nonce nonce = nonceOf(1);
  const SessionId session = client.open(nonce, wallMillis());
  const MonoTime sent = monoNow();
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 1)));
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 2)));
  // A hello in the meantime is answered before the delayed echoes.
  EXPECT_NE(other.open(nonceOf(2), wallMillis()), SessionId{});
  client.expectNothing("echoes before their delay");
  for (std::uint32_t sequence : {1u, 2u}) {
    auto echo = client.receive();
    ASSERT_TRUE(echo.has_value());
    EXPECT_GE(monoNow() - sent, 1s);
    EXPECT_EQ(readProbePacket(*echo, kKey).header.sequence, sequence);
  }
}

TEST(ProbeServer, DelaysEveryNthEchoLate) {
  ServerConfig config;
  config.lateEvery = 3;
  config.lateDelay = 1s;
  RunningServer server(config);
  TestClient client(server.at());
  const Nonce nonce = nonceOf(1);
  const SessionId session = client.open(nonce, wallMillis());
  const MonoTime sent = monoNow();
  for (std::uint32_t sequence = 1; sequence <= 4; ++sequence) {
    client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, sequence)));
  }
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 4; ++i) {
    auto echo = client.receive();
    ASSERT_TRUE(echo.has_value());
    order.push_back(readProbePacket(*echo, kKey).header.sequence);
    if (order.back() == 3) {
      EXPECT_GE(monoNow() - sent, 1s);
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 4, 3}));
}

TEST(ProbeServer, DropsTheFirstHellos) {
  ServerConfig config;
  config.dropHellos = 2;
  RunningServer server(config);
  TestClient client(server.at());
  const Bytes hello = makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), wallMillis()));
  client.send(hello);
  client.send(hello);
  server.waitHandled(2);
  client.expectNothing("dropped hellos");
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
  client.send(hello);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(readProbePacket(*reply, kKey).header.type, packetHelloReply);
}

TEST(ProbeServer, DuplicatesEchoesWhenAsked) {
  ServerConfig config;
  config.duplicateEchoes = true;
  RunningServer server(config);
  TestClient client(server.at());
  const Nonce nonce = nonceOf(1);
  const SessionId session = client.open(nonce, wallMillis());
  for (std::uint32_t sequence : {1u, 2u}) {
    client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, sequence)));
  }
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 4; ++i) {
    auto echo = client.receive();
    ASSERT_TRUE(echo.has_value());
    got.push_back(readProbePacket(*echo, kKey).header.sequence);
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 1, 2, 2}));
  server.waitHandled(3);
  client.expectNothing("exactly two copies");
}

TEST(ProbeServer, CorruptsTheMacOfEveryReplyWhenAsked) {
  ServerConfig config;
  config.corruptMac = true;
  RunningServer server(config);
  TestClient client(server.at());
  const Nonce nonce = nonceOf(1);
  client.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonce, wallMillis())));
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(readProbePacket(*reply, kKey).ok);
  (*reply)[64] ^= 0x01;
  const ParsedPacket repaired = readProbePacket(*reply, kKey);
  ASSERT_TRUE(repaired.ok);

  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(repaired.header.session, nonce, 1)));
  auto echo = client.receive();
  ASSERT_TRUE(echo.has_value());
  EXPECT_FALSE(readProbePacket(*echo, kKey).ok);
  (*echo)[64] ^= 0x01;
  EXPECT_TRUE(readProbePacket(*echo, kKey).ok);
}

TEST(ProbeServer, SilentServerAnswersNothing) {
  ServerConfig config;
  config.silent = true;
  RunningServer server(config);
  TestClient client(server.at());
  client.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), wallMillis())));
  server.waitHandled(1);
  client.expectNothing("silent server");
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
}

// The same seed drops the same echoes; the share dropped is near the one asked for.
TEST(ProbeServer, DropsAShareOfEchoesByTheSeed) {
  auto echoedSequences = [](std::uint64_t seed) {
    ServerConfig config;
    config.dropEchoPercent = 30;
    config.seed = seed;
    RunningServer server(config);
    TestClient client(server.at());
    const Nonce nonce = nonceOf(1);
    const SessionId session = client.open(nonce, wallMillis());
    constexpr std::uint32_t kProbes = 200;
    std::vector<std::uint32_t> echoed;
    // In bursts, each read out before the next, so that no socket queue overflows.
    for (std::uint32_t sequence = 1; sequence <= kProbes; ++sequence) {
      client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, sequence)));
      if (sequence % 20 != 0) continue;
      server.waitHandled(1 + sequence);
      while (auto echo = client.receive(30ms)) {
        echoed.push_back(readProbePacket(*echo, kKey).header.sequence);
      }
    }
    return echoed;
  };
  const auto first = echoedSequences(7);
  EXPECT_EQ(echoedSequences(7), first);
  EXPECT_NE(echoedSequences(8), first);
  EXPECT_GT(first.size(), 100u);
  EXPECT_LT(first.size(), 180u);
}

// A datagram handed over directly is answered as a received one would be, from the server's
// socket, with no serving thread.
TEST(ProbeServer, HandlesAHandedDatagramAsServeDoes) {
  ServerConfig config;
  config.listen = Ipv4Endpoint{{127, 0, 0, 1}, 0};
  auto created =
      ProbeServer::create(config, SecretBytes(kKeyBytes.data(), kKeyBytes.size()), nullptr);
  ASSERT_TRUE(created.ok()) << created.error().message;
  ProbeServer& server = **created;
  TestClient client(server.localEndpoint());
  const Nonce nonce = nonceOf(3);

  server.handleDatagram(makeProbePacket(kHelloSize, kKey, helloHeader(nonce, wallMillis())),
                        client.local());
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  const ParsedPacket hello = readProbePacket(*reply, kKey);
  ASSERT_TRUE(hello.ok);
  ASSERT_EQ(hello.header.type, packetHelloReply);

  const probeHeader probe = probeHeaderOf(hello.header.session, nonce, 1);
  server.handleDatagram(makeProbePacket(kProbeSize, kKey, probe), client.local());
  auto echo = client.receive();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(readProbePacket(*echo, kKey).header.type, packetEcho);

  server.handleDatagram(makeProbePacket(kProbeSize, kOtherKey, probe), client.local());
  client.expectNothing("a probe with another key");
  EXPECT_EQ(server.stats().datagramsReceived, 3u);
  EXPECT_EQ(server.stats().echoesSent, 1u);
}

TEST(ProbeServer, CreateFailsOnATakenPort) {
  RunningServer running;
  ServerConfig config;
  config.listen = running.at();
  auto second =
      ProbeServer::create(config, SecretBytes(kKeyBytes.data(), kKeyBytes.size()), nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message.rfind("listen udp " + running.at().text() + ": ", 0), 0u);
}

}  // namespace
}  // namespace vantor
