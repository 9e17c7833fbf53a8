// The probe session against a PRT1 peer on 127.0.0.1 that misbehaves on demand.
#include "probe/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/thread.h"
#include "probe/test_peer.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace testing_peer;

const std::string kTimeoutText = "UDP 探针认证无响应，请核对测试密钥、UDP 58761 和电脑系统时间。";
const std::string kRefusedText = "UDP 探针未响应，请检查 UDP 端口。";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Bytes kKey = bytes("probe-session-test-key-0123456789");
const Bytes kOtherKey = bytes("probe-session-test-key-0123456780");
const PacketKey kPacketKey(kKey);
const PacketKey kOtherPacketKey(kOtherKey);

Result<std::unique_ptr<probeSession>> openTo(std::uint16_t port,
                                             ContextPtr ctx = Context::background()) {
  return openProbeSession(ctx, "127.0.0.1", port, kKey);
}

std::unique_ptr<probeSession> mustOpen(const Peer& peer) {
  auto s = openTo(peer.port());
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message;
    return nullptr;
  }
  return std::move(*s);
}

PhasePtr makePhase(const std::string& name) {
  auto phase = std::make_shared<probePhase>();
  phase->name = name;
  phase->start = now();
  return phase;
}

double seconds(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::int64_t receivedOf(probeSession& s, const PhasePtr& phase) {
  return s.snapshot(phase).metadata.Received;
}

TEST(ProbeHandshake, OpensWithTheServersSessionId) {
  Peer peer(kKey, honest(kKey));
  const Instant before = now();
  auto s = mustOpen(peer);
  const Instant after = now();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sessionId(), kSession);
  EXPECT_NE(s->nonce(), Nonce{});
  EXPECT_EQ(s->host(), "127.0.0.1");
  EXPECT_EQ(s->port(), peer.port());
  EXPECT_TRUE(s->reading());

  const auto hellos = peer.requestsOfType(packetHello);
  ASSERT_EQ(hellos.size(), 1u);
  ASSERT_EQ(hellos[0].bytes.size(), kHelloSize);
  ASSERT_TRUE(hellos[0].parsed.ok);
  const probeHeader& h = hellos[0].parsed.header;
  EXPECT_EQ(h.session, SessionId{});
  EXPECT_EQ(h.nonce, s->nonce());
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.mono, 0.0);
  EXPECT_EQ(h.epoch, std::floor(h.epoch));
  EXPECT_GE(h.epoch, static_cast<double>(unixMillis(before)));
  EXPECT_LE(h.epoch, static_cast<double>(unixMillis(after)));

  auto second = mustOpen(peer);
  ASSERT_TRUE(second);
  EXPECT_NE(second->nonce(), s->nonce());
}

// A flawed reply to the first hello is ignored: the window runs out and the identical hello
// goes again, which an honest reply then answers.
TEST(ProbeHandshake, IgnoresEveryFlawedReply) {
  static const struct {
    const char* name;
    std::size_t size;
    const PacketKey* key;
    std::function<void(probeHeader&)> flaw;
  } kCases[] = {
      {"all-zero session id", kHelloSize, &kPacketKey, [](probeHeader& h) { h.session = {}; }},
      {"epoch 1 ms later", kHelloSize, &kPacketKey, [](probeHeader& h) { h.epoch += 1; }},
      {"epoch 1 ms earlier", kHelloSize, &kPacketKey, [](probeHeader& h) { h.epoch -= 1; }},
      {"1200-byte reply", kProbeSize, &kPacketKey, [](probeHeader&) {}},
      {"another key", kHelloSize, &kOtherPacketKey, [](probeHeader&) {}},
      {"another nonce", kHelloSize, &kPacketKey, [](probeHeader& h) { h.nonce[15] ^= 1; }},
      {"sequence 1", kHelloSize, &kPacketKey, [](probeHeader& h) { h.sequence = 1; }},
      {"mono not 0", kHelloSize, &kPacketKey, [](probeHeader& h) { h.mono = 0.5; }},
      {"type echo", kHelloSize, &kPacketKey, [](probeHeader& h) { h.type = packetEcho; }},
      {"type hello", kHelloSize, &kPacketKey, [](probeHeader& h) { h.type = packetHello; }},
  };
  for (const auto& c : kCases) {
    Peer peer(kKey, [&c](const Request& r, int index) -> std::vector<Reply> {
      probeHeader h = helloReplyHeader(r.parsed.header, kSession);
      if (index == 0) c.flaw(h);
      return {
          {makeProbePacket(index == 0 ? c.size : kHelloSize, index == 0 ? *c.key : kPacketKey, h)}};
    });
    auto s = mustOpen(peer);
    ASSERT_TRUE(s) << c.name;
    const auto hellos = peer.requestsOfType(packetHello);
    ASSERT_EQ(hellos.size(), 2u) << c.name;
    EXPECT_EQ(hellos[0].bytes, hellos[1].bytes) << c.name;
    // A window ended by the flawed reply would send the second hello within milliseconds; the
    // peer's own arrival times may each be late by scheduling noise, hence the wide margin.
    EXPECT_GE(seconds(hellos[0].at, hellos[1].at), 0.2) << c.name << ": window ended early";
  }
}

TEST(ProbeHandshake, SilentServerTimesOutAfterFiveSeconds) {
  Peer peer(kKey, [](const Request&, int) { return std::vector<Reply>{}; });
  const MonoTime start = monoNow();
  auto s = openTo(peer.port());
  const double elapsed = seconds(start, monoNow());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kTimeoutText);
  EXPECT_GE(elapsed, 5.0);
  EXPECT_LT(elapsed, 6.5);

  const auto hellos = peer.requests();
  EXPECT_GE(hellos.size(), 12u);
  EXPECT_LE(hellos.size(), 14u);
  for (std::size_t i = 1; i < hellos.size(); ++i) {
    EXPECT_EQ(hellos[i].bytes, hellos[0].bytes) << "hello " << i;
    EXPECT_GE(seconds(hellos[i - 1].at, hellos[i].at), 0.3) << "hello " << i;
  }
}

TEST(ProbeHandshake, RefusedPortFailsAtOnce) {
  std::uint16_t closedPort = 0;
  {
    Peer gone(kKey, honest(kKey));
    closedPort = gone.port();
  }
  const MonoTime start = monoNow();
  auto s = openTo(closedPort);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kRefusedText);
  EXPECT_LT(seconds(start, monoNow()), 4.0);
}

TEST(ProbeHandshake, CancellationEndsTheWaitWithinOneWindow) {
  Peer peer(kKey, [](const Request&, int) { return std::vector<Reply>{}; });
  auto ctx = Context::withCancel(Context::background());
  MonoTime cancelledAt;
  JoiningThread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancelledAt = monoNow();
    ctx->cancel();
  });
  auto s = openTo(peer.port(), ctx);
  const MonoTime returnedAt = monoNow();
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kContextCanceled);
  EXPECT_EQ(s.error().kind, ErrorKind::cancelled);
  EXPECT_LT(seconds(cancelledAt, returnedAt), 1.5);

  // A context that has already ended sends nothing at all.
  Peer quiet(kKey, [](const Request&, int) { return std::vector<Reply>{}; });
  auto again = openTo(quiet.port(), ctx);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::cancelled);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(quiet.requests().empty());
}

TEST(ProbeHandshake, UnresolvableHostFails) {
  auto s = openProbeSession(Context::background(), "::1", 58761, kKey);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "无法解析 UDP 探针服务器地址。");
}

// Numbers start at 1 and run on across phases; each echo goes to the phase its probe was sent
// in, even when another phase has started since.
TEST(ProbeEchoes, CreditThePhaseOfTheProbe) {
  Peer peer(kKey, [](const Request& r, int) -> std::vector<Reply> {
    if (r.parsed.header.type == packetHello) return honest(kKey)(r, 0);
    const Nanos delay = r.parsed.header.sequence == 1 ? Nanos(600ms) : Nanos(0);
    return {{makeProbePacket(kProbeSize, kPacketKey, echoHeader(r.parsed.header)), delay}};
  });
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  auto idle = makePhase("idle");
  auto load = makePhase("load");
  s->send(idle);
  s->send(load);
  s->send(load);
  s->drain(Context::background(), idle);
  s->drain(Context::background(), load);

  const auto idleShot = s->snapshot(idle);
  const auto loadShot = s->snapshot(load);
  ASSERT_EQ(idleShot.samples.size(), 1u);
  EXPECT_EQ(idleShot.samples[0].Sequence, 1u);
  EXPECT_EQ(idleShot.samples[0].Phase, "idle");
  EXPECT_GE(idleShot.samples[0].RTTMs, 600.0);
  ASSERT_EQ(loadShot.samples.size(), 2u);
  EXPECT_EQ(loadShot.samples[0].Sequence, 2u);
  EXPECT_EQ(loadShot.samples[1].Sequence, 3u);
  EXPECT_EQ(loadShot.samples[1].Phase, "load");

  const auto probes = peer.requestsOfType(packetProbe);
  ASSERT_EQ(probes.size(), 3u);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    ASSERT_TRUE(probes[i].parsed.ok);
    const probeHeader& h = probes[i].parsed.header;
    EXPECT_EQ(probes[i].bytes.size(), kProbeSize);
    EXPECT_EQ(h.sequence, i + 1);
    EXPECT_EQ(h.session, kSession);
    EXPECT_EQ(h.nonce, s->nonce());
    EXPECT_EQ(h.epoch, std::floor(h.epoch));
    if (i > 0) {
      EXPECT_GE(h.mono, probes[i - 1].parsed.header.mono);
    }
  }
}

// A flawed echo is ignored and leaves its probe pending: the honest echo that follows 300 ms
// later is the one counted.
TEST(ProbeEchoes, IgnoreFlawedEchoes) {
  static const struct {
    const char* name;
    std::size_t size;
    const PacketKey* key;
    std::function<void(probeHeader&)> flaw;
  } kCases[] = {
      {"another mono", kProbeSize, &kPacketKey, [](probeHeader& h) { h.mono += 0.001; }},
      {"another epoch", kProbeSize, &kPacketKey, [](probeHeader& h) { h.epoch += 1; }},
      {"another session", kProbeSize, &kPacketKey, [](probeHeader& h) { h.session[0] ^= 1; }},
      {"another nonce", kProbeSize, &kPacketKey, [](probeHeader& h) { h.nonce[0] ^= 1; }},
      {"another sequence", kProbeSize, &kPacketKey, [](probeHeader& h) { h.sequence += 1; }},
      {"another key", kProbeSize, &kOtherPacketKey, [](probeHeader&) {}},
      {"80-byte echo", kHelloSize, &kPacketKey, [](probeHeader&) {}},
      {"probe reflected", kProbeSize, &kPacketKey, [](probeHeader& h) { h.type = packetProbe; }},
      {"hello reply type", kProbeSize, &kPacketKey,
       [](probeHeader& h) { h.type = packetHelloReply; }},
  };
  for (const auto& c : kCases) {
    Peer peer(kKey, [&c](const Request& r, int) -> std::vector<Reply> {
      if (r.parsed.header.type == packetHello) return honest(kKey)(r, 0);
      probeHeader flawed = echoHeader(r.parsed.header);
      c.flaw(flawed);
      return {{makeProbePacket(c.size, *c.key, flawed)},
              {makeProbePacket(kProbeSize, kPacketKey, echoHeader(r.parsed.header)), 300ms}};
    });
    auto s = mustOpen(peer);
    ASSERT_TRUE(s) << c.name;
    auto phase = makePhase("load");
    s->send(phase);
    s->drain(Context::background(), phase);
    const auto shot = s->snapshot(phase);
    ASSERT_EQ(shot.samples.size(), 1u) << c.name;
    EXPECT_GE(shot.samples[0].RTTMs, 300.0) << c.name;
  }
}

TEST(ProbeEchoes, DuplicateIsCountedOnce) {
  Peer peer(kKey, [](const Request& r, int) -> std::vector<Reply> {
    if (r.parsed.header.type == packetHello) return honest(kKey)(r, 0);
    const Bytes echo = makeProbePacket(kProbeSize, kPacketKey, echoHeader(r.parsed.header));
    return {{echo}, {echo, 50ms}, {echo, 100ms}};
  });
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  auto phase = makePhase("load");
  s->send(phase);
  s->send(phase);
  s->drain(Context::background(), phase);
  std::this_thread::sleep_for(300ms);  // the copies arrive meanwhile
  const auto shot = s->snapshot(phase);
  EXPECT_EQ(shot.metadata.Sent, 2);
  EXPECT_EQ(shot.metadata.Received, 2);
  EXPECT_EQ(shot.samples.size(), 2u);
}

// An echo within 2 s counts; a later one does not, and its probe is no longer pending.
TEST(ProbeEchoes, LateEchoIsLost) {
  Peer peer(kKey, [](const Request& r, int) -> std::vector<Reply> {
    if (r.parsed.header.type == packetHello) return honest(kKey)(r, 0);
    const Nanos delay = r.parsed.header.sequence == 1 ? Nanos(2600ms) : Nanos(1200ms);
    return {{makeProbePacket(kProbeSize, kPacketKey, echoHeader(r.parsed.header)), delay}};
  });
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  auto phase = makePhase("load");
  s->send(phase);
  s->send(phase);
  ASSERT_TRUE(eventually([&] { return peer.requestsOfType(packetProbe).size() == 2; }));
  std::this_thread::sleep_for(3s);  // both echoes have come back by now

  const MonoTime drainStart = monoNow();
  s->drain(Context::background(), phase);
  EXPECT_LT(seconds(drainStart, monoNow()), 1.0) << "the late probe is still pending";
  const auto shot = s->snapshot(phase);
  ASSERT_EQ(shot.samples.size(), 1u);
  EXPECT_EQ(shot.samples[0].Sequence, 2u);
  EXPECT_GE(shot.samples[0].RTTMs, 1200.0);
  EXPECT_EQ(shot.metadata.Lost, 1);
  EXPECT_EQ(shot.metadata.LossPercent, 50.0);
}

TEST(ProbeEchoes, TwoSecondsExactlyStillCount) {
  static const struct {
    Nanos rtt;
    bool counts;
  } kCases[] = {
      {Nanos(-1), false},
      {Nanos(0), true},
      {Nanos(1'999'999'999), true},
      {Nanos(2'000'000'000), true},
      {Nanos(2'000'000'001), false},
      {Nanos(5s), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(echoInTime(c.rtt), c.counts) << c.rtt.count();
}

// An ICMP port unreachable for one probe (the server restarting, say) does not end the receive
// loop: echoes that come later still count.
TEST(ProbeEchoes, ReceiveLoopOutlivesAnUnreachablePort) {
  auto first = std::make_unique<Peer>(kKey, honest(kKey));
  const std::uint16_t port = first->port();
  auto s = mustOpen(*first);
  ASSERT_TRUE(s);
  first.reset();

  auto phase = makePhase("load");
  s->send(phase);  // answered by an ICMP port unreachable
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s->reading());

  Peer second(kKey, honest(kKey), port);
  s->send(phase);
  ASSERT_TRUE(eventually([&] { return receivedOf(*s, phase) == 1; }));
  EXPECT_TRUE(s->reading());
}

TEST(ProbeSessionClose, TwiceReturnsAndLeavesTheKeyZero) {
  Peer peer(kKey, honest(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  s->close();
  EXPECT_FALSE(s->reading());
  s->close();
  ASSERT_EQ(s->keyCopy().size(), kKey.size());
  for (std::uint8_t b : s->keyCopy()) EXPECT_EQ(b, 0);

  // A probe sent now fails to go out: a send error, and nothing is left pending.
  auto phase = makePhase("load");
  s->send(phase);
  const auto shot = s->snapshot(phase);
  EXPECT_EQ(shot.metadata.Sent, 0);
  EXPECT_EQ(shot.metadata.SendErrors, 1);
  const MonoTime drainStart = monoNow();
  s->drain(Context::background(), phase);
  EXPECT_LT(seconds(drainStart, monoNow()), 1.0);
}

}  // namespace
}  // namespace vantor
