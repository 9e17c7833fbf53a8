// The probe server's core on a real loopback socket, driven by a small client built on the
// packet functions.
#include "probe_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "platform/thread.h"
#include "protocol/packet.h"
#include "test_client.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace testing_client;

// A probe server serving on 127.0.0.1 from its own thread for the life of the object, keeping
// time on `clock`.
class RunningServer {
 public:
  explicit RunningServer(ServerConfig config = {}, Clock& clock = realClock()) {
    config.listen = Ipv4Endpoint{{127, 0, 0, 1}, 0};
    log_.emplace([this](std::string_view lines) { logged_.append(lines); }, ServerLog::Options{});
    auto created =
        ProbeServer::create(config, SecretBytes(kKeyBytes.data(), kKeyBytes.size()), &*log_, clock);
    if (!created) ADD_FAILURE() << created.error().message;
    server_ = std::move(*created);
    thread_ = JoiningThread([this] { result_ = server_->serve(stop_); });
  }
  ~RunningServer() { stopAndJoin(); }

  Ipv4Endpoint at() const { return server_->localEndpoint(); }
  ServerStats stats() const { return server_->stats(); }
  ProbeServer& server() { return *server_; }

  // Waits until the server has handled `count` datagrams in all, so that every reply to them
  // has been sent.
  void waitHandled(std::uint64_t count) const {
    const MonoTime limit = monoNow() + kGenerous;
    while (server_->stats().datagramsReceived < count && monoNow() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(server_->stats().datagramsReceived, count);
  }

  // Waits until no session is open (the server ends them between batches).
  void waitAllEnded() const {
    const MonoTime limit = monoNow() + kGenerous;
    while (server_->stats().sessionsOpen != 0 && monoNow() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server_->stats().sessionsOpen, 0u);
  }

  // Stops the server and returns what it logged.
  std::string stopAndLog() {
    stopAndJoin();
    server_.reset();
    log_.reset();  // writes what waits
    return logged_;
  }

 private:
  void stopAndJoin() {
    if (!thread_.joinable()) return;
    stop_->cancel();
    thread_.join();
    EXPECT_TRUE(result_.ok()) << result_.error().message;
  }

  std::string logged_;  // written by the log's thread, read once the log is gone
  std::optional<ServerLog> log_;
  std::unique_ptr<ProbeServer> server_;
  ContextPtr stop_ = Context::withCancel(Context::background());
  Status result_;
  JoiningThread thread_;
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

// A hello reply opens nothing: the first probe with its id does. A repeat of the hello gets the
// same id, before and after the session is open.
TEST(ProbeServer, RepeatedHelloKeepsItsSession) {
  RunningServer server;
  TestClient client(server.at());
  const double epoch = wallMillis();
  const SessionId first = client.open(nonceOf(1), epoch);
  EXPECT_EQ(client.open(nonceOf(1), epoch), first);
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
  EXPECT_EQ(client.openSession(nonceOf(1), epoch), first);
  EXPECT_EQ(client.open(nonceOf(1), epoch), first);
  EXPECT_EQ(server.stats().sessionsOpen, 1u);

  // Another nonce or a hello of another second is another client's hello.
  EXPECT_NE(client.openSession(nonceOf(2), epoch), first);
  EXPECT_NE(client.openSession(nonceOf(1), epoch + 1000), first);
  EXPECT_EQ(server.stats().sessionsOpen, 3u);
}

// A hello captured off the wire and sent again from other ports opens nothing and takes no
// place: each copy's reply carries an id that only the copy's own sender could use, and the
// captured probes of the honest session are refused from any other port, also once the
// session has ended. A fresh client still gets a working session.
TEST(ProbeServer, ReplayedHelloOpensNothing) {
  ServerConfig config;
  config.maxSessions = 4;
  config.maxPerAddress = 4;
  config.idleTimeout = 1s;
  ManualClock clock;
  RunningServer server(config, clock);
  TestClient honest(server.at());
  const double epoch = wallMillis();
  const Bytes captured = makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), epoch));
  const SessionId session = honest.openSession(nonceOf(1), epoch);
  const Bytes capturedProbe =
      makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonceOf(1), 2));

  std::vector<std::unique_ptr<TestClient>> replayers;
  for (int i = 0; i < 6; ++i) {
    replayers.push_back(std::make_unique<TestClient>(server.at()));
    replayers.back()->send(captured);
    auto reply = replayers.back()->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(readProbePacket(*reply, kKey).header.session, session);
    replayers.back()->send(capturedProbe);
  }
  server.waitHandled(2 + 12);
  for (auto& r : replayers) r->expectNothing("a captured probe from another port");
  honest.expectNothing("a captured probe from another port, at the honest client");
  EXPECT_EQ(server.stats().sessionsOpen, 1u);
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::unknownSession)], 6u);

  TestClient fresh(server.at());
  EXPECT_NE(fresh.openSession(nonceOf(2), wallMillis()), SessionId{});

  // Once both sessions have ended, the captured probe still opens nothing from another port.
  clock.advance(1s);
  server.waitAllEnded();
  const std::uint64_t handled = server.stats().datagramsReceived;
  replayers.front()->send(capturedProbe);
  server.waitHandled(handled + 1);
  replayers.front()->expectNothing("a captured probe of an ended session");
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::unknownSession)], 7u);

  // One line for the address, whose later refusals within 10 s are counted only.
  const std::string log = server.stopAndLog();
  EXPECT_NE(log.find("probe from " + replayers.front()->local().text() +
                     " refused: unknown session: the session belongs to another sender"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("refused: unknown session\n"), std::string::npos) << log;
}

// One address holds at most its share of the table, and others still get sessions.
TEST(ProbeServer, OneAddressHoldsAtMostItsShare) {
  ServerConfig config;
  config.maxSessions = 16;  // a share of 2 sessions by default
  RunningServer server(config);
  TestClient client(server.at());
  const double epoch = wallMillis();
  EXPECT_NE(client.openSession(nonceOf(1), epoch), SessionId{});
  EXPECT_NE(client.openSession(nonceOf(2), epoch), SessionId{});
  client.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(3), epoch)));
  server.waitHandled(5);
  client.expectNothing("a third session for one address");
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::addressFull)], 1u);
  EXPECT_NE(server.stopAndLog().find("refused: address share full (2 sessions)"),
            std::string::npos);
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

// Room is checked at the hello and again at the first probe, which takes the place: of three
// hellos answered while the table was empty, the third one's probe finds it full.
TEST(ProbeServer, RefusesSessionsBeyondTheLimit) {
  ServerConfig config;
  config.maxSessions = 2;
  config.maxPerAddress = 2;
  RunningServer server(config);
  TestClient client(server.at());
  const double epoch = wallMillis();
  SessionId ids[3];
  for (std::uint8_t i = 0; i < 3; ++i) ids[i] = client.open(nonceOf(i), epoch);
  for (std::uint8_t i = 0; i < 3; ++i) {
    client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(ids[i], nonceOf(i), 1)));
  }
  ASSERT_TRUE(client.receive().has_value());
  ASSERT_TRUE(client.receive().has_value());
  server.waitHandled(6);
  client.expectNothing("the first probe of a third session");
  client.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(3), epoch)));
  server.waitHandled(7);
  client.expectNothing("a hello for a third session");
  EXPECT_EQ(client.open(nonceOf(0), epoch), ids[0]);
  EXPECT_EQ(server.stats().sessionsOpen, 2u);
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::tableFull)], 2u);
  const std::string log = server.stopAndLog();
  EXPECT_NE(
      log.find("probe from " + client.local().text() + " refused: table full (2 sessions open)"),
      std::string::npos)
      << log;
}

TEST(ProbeServer, ExpiresIdleSessions) {
  ServerConfig config;
  config.idleTimeout = 120s;
  ManualClock clock;
  RunningServer server(config, clock);
  TestClient client(server.at());
  const Nonce nonce = nonceOf(4);
  const SessionId session = client.openSession(nonce, wallMillis());
  // A probe keeps it open for another idle timeout.
  clock.advance(100s);
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 2)));
  ASSERT_TRUE(client.receive().has_value());
  clock.advance(100s);
  server.waitHandled(3);
  std::this_thread::sleep_for(5ms);  // a few passes of the serving loop on the moved clock
  EXPECT_EQ(server.stats().sessionsOpen, 1u);
  clock.advance(20s);
  server.waitAllEnded();
  // Its client's next probe, while its hello is within the clock window, opens it again.
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 3)));
  ASSERT_TRUE(client.receive().has_value());
  EXPECT_EQ(server.stats().sessionsOpen, 1u);
  // Once it has ended again and its hello's time is 300 s (the window) and 60 s (the grace)
  // behind the server's wall clock, nothing opens it any more.
  clock.advance(125s);
  server.waitAllEnded();
  clock.advance(20s);
  const std::uint64_t handled = server.stats().datagramsReceived;
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 4)));
  server.waitHandled(handled + 1);
  client.expectNothing("a probe of a session whose hello has left the window");
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::unknownSession)], 1u);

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
  EXPECT_NE(log.find("probe from " + client.local().text() +
                     " refused: unknown session: its hello's time has left the window\n"),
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
  ManualClock clock;
  RunningServer server(config, clock);
  TestClient client(server.at());
  TestClient other(server.at());
  const Nonce nonce = nonceOf(1);
  const SessionId session = client.open(nonce, wallMillis());
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 1)));
  server.waitHandled(2);
  clock.advance(100ms);
  client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 2)));
  // A hello in the meantime is answered before the delayed echoes.
  EXPECT_NE(other.open(nonceOf(2), wallMillis()), SessionId{});
  server.waitHandled(4);
  clock.advance(899ms);
  client.expectNothing("echoes before their delay");
  clock.advance(1ms);
  auto echo = client.receive();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(readProbePacket(*echo, kKey).header.sequence, 1u);
  client.expectNothing("the second echo before its delay");
  clock.advance(100ms);
  echo = client.receive();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(readProbePacket(*echo, kKey).header.sequence, 2u);
}

TEST(ProbeServer, DelaysEveryNthEchoLate) {
  ServerConfig config;
  config.lateEvery = 3;
  config.lateDelay = 1s;
  ManualClock clock;
  RunningServer server(config, clock);
  TestClient client(server.at());
  const Nonce nonce = nonceOf(1);
  const SessionId session = client.open(nonce, wallMillis());
  for (std::uint32_t sequence = 1; sequence <= 4; ++sequence) {
    client.send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, sequence)));
  }
  std::vector<std::uint32_t> order;
  auto take = [&] {
    auto echo = client.receive();
    ASSERT_TRUE(echo.has_value());
    order.push_back(readProbePacket(*echo, kKey).header.sequence);
  };
  for (int i = 0; i < 3; ++i) take();
  server.waitHandled(5);
  clock.advance(999ms);
  client.expectNothing("the late echo before its delay");
  clock.advance(1ms);
  take();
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
      while (echoed.size() < server.stats().echoesSent) {
        auto echo = client.receive();
        if (!echo) {
          ADD_FAILURE() << "an echo that was sent did not arrive";
          return echoed;
        }
        echoed.push_back(readProbePacket(*echo, kKey).header.sequence);
      }
    }
    client.expectNothing("more echoes than were counted");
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

// With several serving threads each client is served by one of them, and a hello replayed from
// another port, whichever thread it reaches, gets an id of that port's own and opens nothing.
TEST(ProbeServer, ServesFromSeveralThreads) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot spread one port's datagrams over several sockets";
#endif
  ServerConfig config;
  config.threads = 3;
  config.maxPerAddress = 64;
  config.helloRate = 0;  // every client is on 127.0.0.1
  RunningServer server(config);
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<Bytes> hellos;
  std::vector<SessionId> sessions;
  const double epoch = wallMillis();
  for (std::uint8_t i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.at()));
    const Nonce nonce = nonceOf(i);
    const SessionId session = clients.back()->open(nonce, epoch);
    ASSERT_NE(session, SessionId{}) << int(i);
    clients.back()->send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonce, 1)));
    ASSERT_TRUE(clients.back()->receive().has_value()) << int(i);
    hellos.push_back(makeProbePacket(kHelloSize, kKey, helloHeader(nonce, epoch)));
    sessions.push_back(session);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    TestClient& replayer = *clients[(i + 1) % clients.size()];
    replayer.send(hellos[i]);
    auto reply = replayer.receive();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_NE(readProbePacket(*reply, kKey).header.session, sessions[i]) << i;
  }
  server.waitHandled(3 * clients.size());
  EXPECT_EQ(server.stats().sessionsOpen, clients.size());
}

// A server on 127.0.0.1 that tests hand datagrams to, without a serving thread, with its log
// lines kept.
class HandedServer {
 public:
  explicit HandedServer(ServerConfig config) {
    config.listen = Ipv4Endpoint{{127, 0, 0, 1}, 0};
    log_.emplace([this](std::string_view lines) { logged_.append(lines); }, ServerLog::Options{});
    auto created =
        ProbeServer::create(config, SecretBytes(kKeyBytes.data(), kKeyBytes.size()), &*log_);
    if (created) {
      server_ = std::move(*created);
    } else {
      ADD_FAILURE() << created.error().message;
    }
  }
  bool ok() const { return server_ != nullptr; }
  ProbeServer& server() { return *server_; }

  // Ends the server and returns what it logged.
  std::string stopAndLog() {
    server_.reset();
    log_.reset();  // writes what waits
    return logged_;
  }

 private:
  std::string logged_;
  std::optional<ServerLog> log_;
  std::unique_ptr<ProbeServer> server_;
};

// The session id that a hello of `client` with `nonce` gets from `server` when handed to it as
// serve would; all zero when no reply came.
SessionId openHanded(ProbeServer& server, TestClient& client, const Nonce& nonce, double epoch) {
  server.handleDatagram(makeProbePacket(kHelloSize, kKey, helloHeader(nonce, epoch)),
                        client.local());
  const auto reply = client.receive();
  return reply ? readProbePacket(*reply, kKey).header.session : SessionId{};
}

// Each refusal is one line with its time, sender and reason; a second refusal from the same
// address within 10 s is only counted. The summary counts every refusal by reason.
TEST(ProbeServer, LogsRefusalsWithTheirReasonOncePerAddress) {
  ServerConfig config;
  config.maxSessions = 1;
  HandedServer handed(config);
  ASSERT_TRUE(handed.ok());
  ProbeServer& server = handed.server();
  const auto from = [](std::uint8_t host) { return Ipv4Endpoint{{127, 0, 0, host}, 9}; };
  const double epoch = wallMillis();
  SessionId unknown{};
  unknown[0] = 1;

  server.handleDatagram(Bytes(100, 7), from(2));
  server.handleDatagram(makeProbePacket(kHelloSize, kOtherKey, helloHeader(nonceOf(1), epoch)),
                        from(3));
  server.handleDatagram(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), epoch + 330'000)),
                        from(4));
  server.handleDatagram(
      makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), epoch - 1'234'567)), from(5));
  server.handleDatagram(makeProbePacket(kProbeSize, kKey, probeHeaderOf(unknown, nonceOf(1), 1)),
                        from(6));
  // A real client, for the hello reply that its first probe needs.
  TestClient client(server.localEndpoint());
  const SessionId session = openHanded(server, client, nonceOf(1), epoch);
  ASSERT_NE(session, SessionId{});
  server.handleDatagram(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonceOf(1), 1)),
                        client.local());
  server.handleDatagram(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(2), epoch)), from(8));
  server.handleDatagram(Bytes(1200, 7), from(2));

  EXPECT_EQ(server.summary(),
            "summary: 1 sessions open, 1 probes and 1 hellos answered; refused: malformed 2, "
            "bad MAC 1, clock outside the window 2, table full 1, address share full 0, "
            "unknown session 1, too many hellos 0; log lines dropped 0");
  const std::string logged = handed.stopAndLog();

  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";
  const std::string want[] = {
      "datagram from 127.0.0.2:9 refused: malformed",
      "datagram from 127.0.0.3:9 refused: bad MAC",
      "hello from 127.0.0.4:9 refused: clock outside the window: clock 3[23][0-9]\\.[0-9] s ahead "
      "of the "
      "server's, beyond 300 s",
      "hello from 127.0.0.5:9 refused: clock outside the window: clock 123[4-9]\\.[0-9] s behind "
      "the "
      "server's, beyond 300 s",
      "probe from 127.0.0.6:9 refused: unknown session",
      "session [0-9a-f]{32} opened for " + client.local().text(),
      "hello from 127.0.0.8:9 refused: table full \\(1 sessions open\\)",
  };
  std::string pattern;
  for (const auto& line : want) pattern += time + line + "\n";
  EXPECT_TRUE(std::regex_match(logged, std::regex(pattern))) << logged;
}

// Hello replies are limited per client address: a flood of valid hellos from some addresses
// gets their burst of replies and then refusals, which are counted and logged with their
// reason, while a client from another address still gets its session.
TEST(ProbeServer, LimitsHelloRepliesPerAddress) {
  ServerConfig config;
  config.helloRate = 1;  // a burst of 4
  HandedServer handed(config);
  ASSERT_TRUE(handed.ok());
  ProbeServer& server = handed.server();
  const double epoch = wallMillis();
  for (std::uint8_t host = 9; host < 29; ++host) {
    for (std::uint8_t n = 0; n < 20; ++n) {
      server.handleDatagram(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(n), epoch)),
                            Ipv4Endpoint{{127, 0, 0, host}, static_cast<std::uint16_t>(9 + n)});
    }
  }
  const ServerStats flooded = server.stats();
  EXPECT_GE(flooded.hellosAnswered, 20u * 4);
  EXPECT_GE(flooded.refused[std::size_t(Refusal::helloRate)], 20u * 10);
  EXPECT_EQ(flooded.hellosAnswered + flooded.refused[std::size_t(Refusal::helloRate)], 20u * 20);

  // Hellos that do not authenticate count against no address: a stranger without the key
  // cannot hold an address back. Once an address is held back, its hellos are refused as too
  // many before their MAC is checked.
  const Ipv4Endpoint stranger{{127, 0, 0, 40}, 40};
  for (std::uint8_t n = 0; n < 20; ++n) {
    server.handleDatagram(makeProbePacket(kHelloSize, kOtherKey, helloHeader(nonceOf(n), epoch)),
                          stranger);
  }
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::badMac)], 20u);
  const auto answered = server.stats().hellosAnswered;
  server.handleDatagram(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(1), epoch)),
                        stranger);
  EXPECT_EQ(server.stats().hellosAnswered, answered + 1);
  const auto heldBefore = server.stats().refused[std::size_t(Refusal::helloRate)];
  server.handleDatagram(makeProbePacket(kHelloSize, kOtherKey, helloHeader(nonceOf(1), epoch)),
                        Ipv4Endpoint{{127, 0, 0, 9}, 9});
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::helloRate)], heldBefore + 1);
  EXPECT_EQ(server.stats().refused[std::size_t(Refusal::badMac)], 20u);

  TestClient fresh(server.localEndpoint());
  const SessionId session = openHanded(server, fresh, nonceOf(1), epoch);
  ASSERT_NE(session, SessionId{});
  server.handleDatagram(makeProbePacket(kProbeSize, kKey, probeHeaderOf(session, nonceOf(1), 1)),
                        fresh.local());
  ASSERT_TRUE(fresh.receive().has_value());
  const auto limited = server.stats().refused[std::size_t(Refusal::helloRate)];
  EXPECT_NE(server.summary().find(", too many hellos " + std::to_string(limited) + ";"),
            std::string::npos)
      << server.summary();
  const std::string logged = handed.stopAndLog();
  EXPECT_TRUE(
      std::regex_search(logged, std::regex("Z hello from 127\\.0\\.0\\.9:[0-9]+ refused: too "
                                           "many hellos from its address \\(more than 1 "
                                           "a second\\)\n")))
      << logged;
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
