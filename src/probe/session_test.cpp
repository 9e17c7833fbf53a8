// The probe session against a PRT1 peer on 127.0.0.1 that misbehaves on demand.
#include "probe/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "platform/thread.h"
#include "platform/timer.h"
#include "probe/test_peer.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace testing_peer;

const std::string kTimeoutText = "UDP 探针认证无响应，请核对测试密钥、UDP 58761 和电脑系统时间。";
const std::string kRefusedText = "UDP 探针未响应，请检查 UDP 端口。";
constexpr Nanos kWindow = 400ms;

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

// The current instant with its monotonic reading taken on `clock`, as a session on that clock
// takes it.
Instant nowOn(const Clock& clock) {
  Instant at = now();
  at.mono = clock.monoNow();
  return at;
}

PhasePtr makePhase(const std::string& name, const Instant& start = now()) {
  auto phase = std::make_shared<probePhase>();
  phase->name = name;
  phase->start = start;
  return phase;
}

// A peer that never answers.
std::vector<Reply> silent(const Request&, int) { return {}; }

// openProbeSession on a thread of its own, for a test that moves the clock of `parent`
// meanwhile. Whatever the test did, the destructor ends the handshake (it cancels it and moves
// the clock) before it joins.
class OpenInBackground {
 public:
  OpenInBackground(ManualClock& clock, std::uint16_t port, const ContextPtr& parent)
      : clock_(clock), ctx_(Context::withCancel(parent)), thread_([this, port] {
          result_ = openTo(port, ctx_);
          returned_.raise();
        }) {}
  ~OpenInBackground() {
    ctx_->cancel();
    while (!returned_.waitUntil(monoNow() + 1ms)) clock_.advance(1s);
  }

  // Waits (on the real clock, generously) until the handshake waits for the clock to move or has
  // returned; true when it waits.
  bool waitsForTheClock() const {
    EXPECT_TRUE(eventually([&] { return clock_.pending() > 0 || returned_.raised(); }));
    return !returned_.raised();
  }

  // The result, once the handshake has returned.
  Result<std::unique_ptr<probeSession>>& result() {
    returned_.wait();
    return *result_;
  }

 private:
  ManualClock& clock_;
  ContextPtr ctx_;
  Signal returned_;
  std::optional<Result<std::unique_ptr<probeSession>>> result_;
  JoiningThread thread_;
};

// A session on `clock` with a peer that answers hellos only: the test sends each echo itself.
struct HeldEchoes {
  ManualClock clock;
  Peer peer{kKey, helloOnly(kKey), 0, clock};
  std::unique_ptr<probeSession> session;

  HeldEchoes() {
    auto s = openTo(peer.port(), Context::background(clock));
    if (s.ok()) {
      session = std::move(*s);
    } else {
      ADD_FAILURE() << s.error().message;
    }
  }

  // The probes the peer has received, once there are `count` of them.
  std::vector<Request> probes(std::size_t count) const {
    EXPECT_TRUE(eventually([&] { return peer.requestsOfType(packetProbe).size() >= count; }));
    return peer.requestsOfType(packetProbe);
  }

  // Sends the echo of `probe`, its header changed by `flaw`, `size` bytes long, under `key`.
  void echo(const Request& probe, const std::function<void(probeHeader&)>& flaw = nullptr,
            std::size_t size = kProbeSize, const PacketKey& key = kPacketKey) {
    probeHeader h = echoHeader(probe.parsed.header);
    if (flaw) flaw(h);
    peer.send(makeProbePacket(size, key, h), probe);
  }
};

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

// A flawed reply to the first hello is ignored: the window runs its full 400 ms and the
// identical hello goes again, which an honest reply then answers.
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
    ManualClock clock;
    Signal flawedSent;
    Peer peer(
        kKey,
        [&](const Request& r, int index) -> std::vector<Reply> {
          probeHeader h = helloReplyHeader(r.parsed.header, kSession);
          if (index > 0) return {{makeProbePacket(kHelloSize, kPacketKey, h)}};
          c.flaw(h);
          flawedSent.raise();
          return {{makeProbePacket(c.size, *c.key, h)}};
        },
        0, clock);
    OpenInBackground open(clock, peer.port(), Context::background(clock));
    ASSERT_TRUE(open.waitsForTheClock()) << c.name;
    // Time for the flawed reply to arrive and, were it taken for the end of the window, for a
    // second hello to go out before the clock moves.
    flawedSent.wait();
    std::this_thread::sleep_for(20ms);
    clock.advance(kWindow);
    auto& s = open.result();
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message;
    const auto hellos = peer.requestsOfType(packetHello);
    ASSERT_EQ(hellos.size(), 2u) << c.name;
    EXPECT_EQ(hellos[0].bytes, hellos[1].bytes) << c.name;
    EXPECT_EQ(hellos[1].at - hellos[0].at, kWindow) << c.name << ": the window ended early";
  }
}

// Without a reply, thirteen identical hellos go out 400 ms apart, and the handshake gives up
// when the window that ends at 5.2 s is over.
TEST(ProbeHandshake, SilentServerTimesOutAfterFiveSeconds) {
  ManualClock clock;
  Peer peer(kKey, silent, 0, clock);
  const MonoTime start = clock.monoNow();
  OpenInBackground open(clock, peer.port(), Context::background(clock));
  std::size_t windows = 0;
  while (open.waitsForTheClock()) {
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == windows + 1; }));
    clock.advance(kWindow);
    ASSERT_LE(++windows, 20u);
  }
  auto& s = open.result();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kTimeoutText);
  EXPECT_EQ(clock.monoNow() - start, 5200ms);

  const auto hellos = peer.requests();
  ASSERT_EQ(hellos.size(), 13u);
  for (std::size_t i = 0; i < hellos.size(); ++i) {
    EXPECT_EQ(hellos[i].bytes, hellos[0].bytes) << "hello " << i;
    EXPECT_EQ(hellos[i].at - start, static_cast<int>(i) * kWindow) << "hello " << i;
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

// A cancellation is noticed when the window ends, and no further hello goes out.
TEST(ProbeHandshake, CancellationEndsTheWaitWithinOneWindow) {
  ManualClock clock;
  Peer peer(kKey, silent, 0, clock);
  auto ctx = Context::withCancel(Context::background(clock));
  {
    OpenInBackground open(clock, peer.port(), ctx);
    ASSERT_TRUE(open.waitsForTheClock());
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }));
    clock.advance(100ms);
    ctx->cancel();
    clock.advance(kWindow - 100ms);
    auto& s = open.result();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, kContextCanceled);
    EXPECT_EQ(s.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(peer.requests().size(), 1u);
  }

  // A context that has already ended sends nothing at all.
  Peer quiet(kKey, silent);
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
  HeldEchoes t;
  ASSERT_TRUE(t.session);
  probeSession& s = *t.session;
  auto idle = makePhase("idle", nowOn(t.clock));
  auto load = makePhase("load", nowOn(t.clock));
  s.send(idle);
  t.clock.advance(1ms);
  s.send(load);
  s.send(load);
  const auto probes = t.probes(3);
  t.echo(probes[1]);
  t.echo(probes[2]);
  ASSERT_TRUE(eventually([&] { return receivedOf(s, load) == 2; }));
  t.clock.advance(599ms);
  t.echo(probes[0]);
  ASSERT_TRUE(eventually([&] { return receivedOf(s, idle) == 1; }));

  const auto idleShot = s.snapshot(idle);
  const auto loadShot = s.snapshot(load);
  ASSERT_EQ(idleShot.samples.size(), 1u);
  EXPECT_EQ(idleShot.samples[0].Sequence, 1u);
  EXPECT_EQ(idleShot.samples[0].Phase, "idle");
  EXPECT_EQ(idleShot.samples[0].RTTMs, 600.0);
  ASSERT_EQ(loadShot.samples.size(), 2u);
  EXPECT_EQ(loadShot.samples[0].Sequence, 2u);
  EXPECT_EQ(loadShot.samples[1].Sequence, 3u);
  EXPECT_EQ(loadShot.samples[1].Phase, "load");
  EXPECT_EQ(loadShot.samples[1].TimeSeconds, 0.001);

  ASSERT_EQ(probes.size(), 3u);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    ASSERT_TRUE(probes[i].parsed.ok);
    const probeHeader& h = probes[i].parsed.header;
    EXPECT_EQ(probes[i].bytes.size(), kProbeSize);
    EXPECT_EQ(h.sequence, i + 1);
    EXPECT_EQ(h.session, kSession);
    EXPECT_EQ(h.nonce, s.nonce());
    EXPECT_EQ(h.epoch, std::floor(h.epoch));
    EXPECT_EQ(h.mono, i == 0 ? 0.0 : 1.0);
  }
}

// A flawed echo is ignored and leaves its probe pending: the honest echo that follows 300 ms
// later is the one counted. The echo of a second probe, counted in between, shows that the
// flawed one has been read.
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
    HeldEchoes t;
    ASSERT_TRUE(t.session) << c.name;
    auto phase = makePhase("load", nowOn(t.clock));
    t.session->send(phase);
    t.clock.advance(1ms);  // the second probe's mono differs from the first's
    t.session->send(phase);
    const auto probes = t.probes(2);
    t.echo(probes[0], c.flaw, c.size, *c.key);
    t.echo(probes[1]);
    ASSERT_TRUE(eventually([&] { return receivedOf(*t.session, phase) == 1; })) << c.name;
    t.clock.advance(299ms);
    t.echo(probes[0]);
    ASSERT_TRUE(eventually([&] { return receivedOf(*t.session, phase) == 2; })) << c.name;
    const auto shot = t.session->snapshot(phase);
    ASSERT_EQ(shot.samples.size(), 2u) << c.name;
    EXPECT_EQ(shot.samples[0].RTTMs, 300.0) << c.name;
    EXPECT_EQ(shot.samples[1].RTTMs, 0.0) << c.name;
  }
}

// Copies of an echo find no entry once the first has been counted.
TEST(ProbeEchoes, DuplicateIsCountedOnce) {
  HeldEchoes t;
  ASSERT_TRUE(t.session);
  auto phase = makePhase("load", nowOn(t.clock));
  for (int i = 0; i < 3; ++i) t.session->send(phase);
  const auto probes = t.probes(3);
  for (int copy = 0; copy < 3; ++copy) {
    t.echo(probes[0]);
    t.echo(probes[1]);
  }
  t.echo(probes[2]);  // read after every copy
  ASSERT_TRUE(eventually([&] { return receivedOf(*t.session, phase) == 3; }));
  const auto shot = t.session->snapshot(phase);
  EXPECT_EQ(shot.metadata.Sent, 3);
  EXPECT_EQ(shot.metadata.Received, 3);
  EXPECT_EQ(shot.metadata.Lost, 0);
  EXPECT_EQ(shot.samples.size(), 3u);
}

// An echo 2 s after its probe counts; one later by a nanosecond does not, and its probe is no
// longer pending.
TEST(ProbeEchoes, LateEchoIsLost) {
  HeldEchoes t;
  ASSERT_TRUE(t.session);
  probeSession& s = *t.session;
  auto phase = makePhase("load", nowOn(t.clock));
  s.send(phase);
  s.send(phase);
  t.probes(2);
  t.clock.advance(2s);
  t.echo(t.probes(2)[1]);
  ASSERT_TRUE(eventually([&] { return receivedOf(s, phase) == 1; }));
  t.clock.advance(1ns);
  s.send(phase);
  const auto probes = t.probes(3);
  t.echo(probes[0]);
  t.echo(probes[2]);  // read after the late one
  ASSERT_TRUE(eventually([&] { return receivedOf(s, phase) == 2; }));

  const MonoTime drainStart = monoNow();
  s.drain(Context::background(), phase);
  EXPECT_LT(seconds(drainStart, monoNow()), 1.0) << "the late probe is still pending";
  const auto shot = s.snapshot(phase);
  ASSERT_EQ(shot.samples.size(), 2u);
  EXPECT_EQ(shot.samples[0].Sequence, 2u);
  EXPECT_EQ(shot.samples[0].RTTMs, 2000.0);
  EXPECT_EQ(shot.samples[1].Sequence, 3u);
  EXPECT_EQ(shot.metadata.Lost, 1);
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

// The system's receive stamp is put on the session's monotonic footing by the wait between the
// stamp and the read, measured on the wall clock. A wait that scheduling cannot explain is a
// step of the wall clock between the two, and then the read's own instant stands.
TEST(ProbeEchoes, StampedReceiveInstantIsTheReadMovedBackByTheWait) {
  ManualClock clock;
  clock.advance(5s);
  const Instant readAt = nowOn(clock);
  const std::int64_t readWall = readAt.unixSeconds * 1'000'000'000 + readAt.nanos;
  static const struct {
    const char* name;
    Nanos wallWait;                // the read's wall reading minus the stamp
    std::optional<Nanos> movedBy;  // how far the receive instant lies before the read
  } kCases[] = {
      {"read as it arrived", 0ns, 0ns},
      {"read 3 ms late", 3ms, 3ms},
      {"read 40 ms late on a busy machine", 40ms, 40ms},
      {"at the limit", kStampWaitLimit, kStampWaitLimit},
      {"just past the limit", kStampWaitLimit + 1ns, std::nullopt},
      {"wall clock stepped forward 1 s between stamp and read", 1s + 2ms, std::nullopt},
      {"wall clock stepped back 1 s between stamp and read", -1s + 2ms, std::nullopt},
      {"wall clock stepped back by less than the wait", -1ns, std::nullopt},
  };
  for (const auto& c : kCases) {
    const Instant stamp = Instant::fromUnixNanos(readWall - c.wallWait.count());
    const std::optional<Instant> got = stampedReceiveInstant(readAt, stamp);
    ASSERT_EQ(got.has_value(), c.movedBy.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->mono, *readAt.mono - *c.movedBy) << c.name;
    EXPECT_EQ(got->wallOnly().unixSeconds, stamp.unixSeconds) << c.name;
    EXPECT_EQ(got->nanos, stamp.nanos) << c.name;
  }
  EXPECT_FALSE(stampedReceiveInstant(readAt.wallOnly(), readAt)) << "a read without its monotonic";
}

// On the real clock an echo's round trip ends at the system's receive stamp where the system
// stamps arrivals (not on Windows); one read more than kStampWaitLimit late, which only a
// machine far busier than any test needs can cause, falls back to the read.
TEST(ProbeEchoes, RoundTripsEndAtTheSystemsStamp) {
  Peer peer(kKey, honest(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  auto phase = makePhase("load");
  for (int i = 0; i < 3; ++i) s->send(phase);
  ASSERT_TRUE(eventually([&] { return receivedOf(*s, phase) == 3; }));
  const probeSession::stampCounts stamps = s->receiveStamps();
#ifdef _WIN32
  EXPECT_EQ(stamps.stamped, 0);
  EXPECT_EQ(stamps.fallbacks, 0);
#else
  EXPECT_EQ(stamps.stamped + stamps.fallbacks, 3);
  EXPECT_GE(stamps.stamped, 1);
#endif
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
