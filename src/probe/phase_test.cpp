// Probe phases: the sender's schedule, stop, drain, snapshot and the RTT summary.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>

#include "platform/thread.h"
#include "platform/timer.h"
#include "probe/session.h"
#include "probe/test_peer.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace testing_peer;

const std::string kNoEchoText = "此阶段未收到有效 UDP 回显，RTT 保持未知。";
const std::string kCountsText = "探针计数异常，RTT 保持未知。";

const Bytes kKey = {'p', 'h', 'a', 's', 'e', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y', '-', '0'};

std::unique_ptr<probeSession> mustOpen(const Peer& peer) {
  auto s = openProbeSession(Context::background(), "127.0.0.1", peer.port(), kKey);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message;
    return nullptr;
  }
  return std::move(*s);
}

std::vector<RTTSample> samplesOf(std::initializer_list<double> rtts) {
  std::vector<RTTSample> out;
  std::uint32_t seq = 1;
  for (double rtt : rtts) out.push_back(RTTSample{0, rtt, seq++, "load"});
  return out;
}

TEST(SummarizeRTT, EmptyHasNoSummary) { EXPECT_FALSE(summarizeRTT({}).has_value()); }

TEST(SummarizeRTT, NearestRankAndMean) {
  static const struct {
    std::vector<double> rtts;
    double min, avg, p95, max;
  } kCases[] = {
      {{5.0}, 5.0, 5.0, 5.0, 5.0},
      {{3, 1, 2}, 1, 2, 3, 3},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 1, 10.5, 19, 20},
      {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1, 10.5, 19, 20},
  };
  for (const auto& c : kCases) {
    std::vector<RTTSample> samples;
    for (double rtt : c.rtts) samples.push_back(RTTSample{0, rtt, 0, "idle"});
    const auto s = summarizeRTT(samples);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Min, c.min);
    EXPECT_EQ(s->Avg, c.avg);
    EXPECT_EQ(s->P95, c.p95);
    EXPECT_EQ(s->Max, c.max);
    EXPECT_EQ(s->Samples, static_cast<std::int64_t>(c.rtts.size()));
  }
}

// The 95th percentile is the k-th smallest value, k = ceil(0.95 n).
TEST(SummarizeRTT, P95RankForEveryCount) {
  for (int n = 1; n <= 200; ++n) {
    std::vector<RTTSample> samples;
    for (int v = n; v >= 1; --v) samples.push_back(RTTSample{0, double(v), 0, "load"});
    const auto s = summarizeRTT(samples);
    ASSERT_TRUE(s.has_value());
    const int k = static_cast<int>(std::ceil(0.95 * n - 1e-9));
    EXPECT_EQ(s->P95, double(k)) << "n " << n;
    if (n <= 19) {
      EXPECT_EQ(s->P95, s->Max) << "n " << n;
    }
  }
  EXPECT_EQ(summarizeRTT(samplesOf({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21}))
                ->P95,
            20);
}

TEST(ProbeSchedule, StaysOnTheGridAndHoldsOneMissedTick) {
  const MonoTime t0{};
  static const struct {
    int dueMs, afterSendMs, wantMs;
  } kCases[] = {
      {0, 1, 200},        // a quick send: the next grid point
      {0, 199, 200},      //
      {0, 200, 200},      // the next tick fell due as the send ended: taken at once
      {0, 250, 200},      // one tick missed: held
      {0, 450, 400},      // two missed: the later one held, the earlier dropped
      {0, 1000, 1000},    // five missed: one held
      {600, 601, 800},    // later ticks keep the grid of the first
      {600, 1399, 1200},  //
  };
  for (const auto& c : kCases) {
    const MonoTime got = nextProbeTick(t0 + std::chrono::milliseconds(c.dueMs),
                                       t0 + std::chrono::milliseconds(c.afterSendMs));
    EXPECT_EQ(got, t0 + std::chrono::milliseconds(c.wantMs))
        << "due " << c.dueMs << " after send " << c.afterSendMs;
  }
}

struct SnapshotCase {
  const char* name;
  std::string phaseName;
  std::int64_t sent;
  std::int64_t sendErrors;
  std::vector<std::uint32_t> sequences;  // of the samples, in order of arrival
  std::int64_t wantLost;
  std::optional<double> wantLossPercent;
  std::string wantError;
  std::size_t wantSamples;
  bool wantSummary;
  const char* wantDefinition;
};

TEST(ProbeSnapshot, FillsTheMetadataTable) {
  const SnapshotCase kCases[] = {
      {"nothing sent",
       "load",
       0,
       0,
       {},
       0,
       std::nullopt,
       kNoEchoText,
       0,
       false,
       kPhaseDefinitionLoad},
      {"sent but no echo", "idle", 3, 1, {}, 3, 100.0, kNoEchoText, 0, false, kPhaseDefinitionIdle},
      {"one of four lost", "load", 4, 0, {3, 1, 2}, 1, 25.0, "", 3, true, kPhaseDefinitionLoad},
      {"all back, out of order",
       "idle",
       3,
       0,
       {2, 3, 1},
       0,
       0.0,
       "",
       3,
       true,
       kPhaseDefinitionIdle},
      {"more samples than sent",
       "load",
       2,
       1,
       {1, 2, 3},
       -1,
       -50.0,
       kCountsText,
       0,
       false,
       kPhaseDefinitionLoad},
      {"other names are load", "Idle", 1, 0, {1}, 0, 0.0, "", 1, true, kPhaseDefinitionLoad},
  };
  Peer peer(kKey, helloOnly(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  for (const SnapshotCase& c : kCases) {
    auto phase = std::make_shared<probePhase>();
    phase->name = c.phaseName;
    phase->start = now();
    phase->sent = c.sent;
    phase->sendErrors = c.sendErrors;
    for (std::uint32_t seq : c.sequences) {
      phase->samples.push_back(RTTSample{0.2 * seq, 10.0 + seq, seq, c.phaseName});
    }
    phase->received = static_cast<std::int64_t>(phase->samples.size());
    const Instant before = now();
    const phaseSnapshot shot = s->snapshot(phase);
    const ProbeMetadata& m = shot.metadata;
    EXPECT_EQ(m.Protocol, "PRT1") << c.name;
    EXPECT_EQ(m.Host, "127.0.0.1") << c.name;
    EXPECT_EQ(m.Port, peer.port()) << c.name;
    EXPECT_EQ(m.PacketSize, 1200) << c.name;
    EXPECT_EQ(m.TimeBasis, "monotonic") << c.name;
    EXPECT_EQ(m.PhaseDefinition, c.wantDefinition) << c.name;
    EXPECT_EQ(m.ReplyTimeoutMs, 2000) << c.name;
    EXPECT_EQ(m.Sent, c.sent) << c.name;
    EXPECT_EQ(m.Received, static_cast<std::int64_t>(c.sequences.size())) << c.name;
    EXPECT_EQ(m.SendErrors, c.sendErrors) << c.name;
    EXPECT_EQ(m.Lost, c.wantLost) << c.name;
    EXPECT_EQ(m.LossPercent, c.wantLossPercent) << c.name;
    EXPECT_EQ(m.Error, c.wantError) << c.name;
    EXPECT_EQ(shot.samples.size(), c.wantSamples) << c.name;
    EXPECT_EQ(shot.summary.has_value(), c.wantSummary) << c.name;
    for (std::size_t i = 0; i < shot.samples.size(); ++i) {
      EXPECT_EQ(shot.samples[i].Sequence, i + 1) << c.name;
    }
    // Not stopped: the end is the moment of the snapshot; no monotonic reading is kept.
    EXPECT_FALSE(m.StartedAt.mono.has_value());
    EXPECT_FALSE(m.EndedAt.mono.has_value());
    EXPECT_EQ(m.StartedAt.unixSeconds, phase->start.unixSeconds);
    EXPECT_EQ(m.StartedAt.nanos, phase->start.nanos);
    EXPECT_GE(wallDifference(before, m.EndedAt), Nanos(0)) << c.name;
    EXPECT_TRUE(phase->end.isZero()) << "a snapshot changes nothing";
  }
}

// The number of probes of `phase` written so far.
std::int64_t sentOf(probeSession& s, const PhasePtr& phase) {
  return s.snapshot(phase).metadata.Sent;
}

std::int64_t receivedOf(probeSession& s, const PhasePtr& phase) {
  return s.snapshot(phase).metadata.Received;
}

// The idle phase sends at once, the load phase first after 200 ms; both then every 200 ms on the
// context's clock, on a grid that does not drift; a late wake-up sends the one missed tick it
// holds and drops the rest. Each phase's echoes are credited to it.
TEST(ProbePhases, IdleStartsAtOnceAndLoadAfterOneInterval) {
  Peer peer(kKey, honest(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  ManualClock clock;
  auto ctx = Context::background(clock);
  for (const char* name : {kIdlePhase, kLoadPhase}) {
    const bool idle = std::string(name) == kIdlePhase;
    const std::int64_t first = idle ? 1 : 0;
    auto started = s->startPhase(ctx, name, now());
    clock.awaitPending(1);  // the sender waits for its first tick
    EXPECT_EQ(sentOf(*s, started.phase), first) << name;
    clock.advance(199ms);
    EXPECT_EQ(sentOf(*s, started.phase), first) << name;
    for (std::int64_t tick = 1; tick <= 3; ++tick) {
      clock.advance(tick == 1 ? 1ms : 200ms);
      clock.awaitPending(1);  // the tick's probe is out and the next tick awaited
      EXPECT_EQ(sentOf(*s, started.phase), first + tick) << name;
    }
    // Five ticks at once: the held one and the current one go out, three are dropped.
    clock.advance(1000ms);
    clock.awaitPending(1);
    EXPECT_EQ(sentOf(*s, started.phase), first + 5) << name;
    clock.advance(200ms);
    clock.awaitPending(1);
    EXPECT_EQ(sentOf(*s, started.phase), first + 6) << name;

    started.stopPhase();
    EXPECT_EQ(clock.pending(), 0u) << name;
    EXPECT_TRUE(eventually([&] { return receivedOf(*s, started.phase) == first + 6; })) << name;
    const auto shot = s->snapshot(started.phase);
    EXPECT_EQ(shot.metadata.Sent, first + 6) << name;
    EXPECT_EQ(shot.metadata.Received, first + 6) << name;
    for (const RTTSample& sample : shot.samples) EXPECT_EQ(sample.Phase, name);
    EXPECT_EQ(shot.metadata.EndedAt.unixSeconds, started.phase->end.unixSeconds);
    EXPECT_EQ(shot.metadata.EndedAt.nanos, started.phase->end.nanos);
  }
}

TEST(ProbePhases, StopRunsOnceAndWaitsForTheSender) {
  Peer peer(kKey, honest(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  ManualClock clock;
  auto started = s->startPhase(Context::background(clock), kLoadPhase, now());
  clock.awaitPending(1);
  clock.advance(450ms);
  clock.awaitPending(1);
  JoiningThread other([&] { started.stopPhase(); });
  started.stopPhase();
  other.join();
  const Instant end = started.phase->end;
  ASSERT_FALSE(end.isZero());
  const auto sentAtStop = sentOf(*s, started.phase);
  EXPECT_EQ(sentAtStop, 2);
  EXPECT_EQ(clock.pending(), 0u) << "the sender still waits";
  clock.advance(450ms);
  started.stopPhase();
  EXPECT_EQ(started.phase->end.unixSeconds, end.unixSeconds);
  EXPECT_EQ(started.phase->end.nanos, end.nanos);
  EXPECT_EQ(sentOf(*s, started.phase), sentAtStop) << "the sender kept going";
  EXPECT_TRUE(eventually([&] { return receivedOf(*s, started.phase) == sentAtStop; }));
  EXPECT_EQ(peer.requestsOfType(packetProbe).size(), static_cast<std::size_t>(sentAtStop));
}

// The sender also ends when its context ends or the session closes; stopPhase still records the
// end afterwards.
TEST(ProbePhases, SenderEndsOnCancellationAndOnClose) {
  Peer peer(kKey, honest(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  ManualClock clock;
  auto ctx = Context::withCancel(Context::background(clock));
  auto cancelled = s->startPhase(ctx, kIdlePhase, now());
  auto closing = s->startPhase(Context::background(clock), kLoadPhase, now());
  clock.awaitPending(2);
  clock.advance(300ms);
  clock.awaitPending(2);
  ctx->cancel();
  cancelled.stopPhase();
  EXPECT_FALSE(cancelled.phase->end.isZero());
  EXPECT_EQ(sentOf(*s, cancelled.phase), 2);

  s->close();
  EXPECT_EQ(clock.pending(), 0u) << "a sender still waits";
  const auto sentOfClosing = sentOf(*s, closing.phase);
  EXPECT_EQ(sentOfClosing, 1);
  clock.advance(450ms);
  EXPECT_EQ(sentOf(*s, cancelled.phase), 2);
  EXPECT_EQ(sentOf(*s, closing.phase), sentOfClosing);
  closing.stopPhase();
  EXPECT_FALSE(closing.phase->end.isZero());
}

// With nothing of its phase pending the drain returns without waiting; a probe that is pending
// when it looks is looked for again every 20 ms, and an echo that came back meanwhile ends it.
TEST(ProbeDrain, LooksAgainEveryTwentyMilliseconds) {
  // The peer holds each echo until the test lets it go.
  auto release = std::make_shared<Signal>();
  Peer peer(kKey, [release](const Request& r, int) {
    if (r.parsed.header.type == packetProbe) release->wait();
    return honest(kKey)(r, 0);
  });
  struct LetGo {
    std::shared_ptr<Signal> release;
    ~LetGo() { release->raise(); }
  } letGo{release};
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  ManualClock clock;
  auto ctx = Context::background(clock);
  auto phase = std::make_shared<probePhase>();
  phase->name = kLoadPhase;
  phase->start = now();
  s->drain(ctx, phase);
  EXPECT_EQ(clock.pending(), 0u);

  s->send(phase);
  Signal returned;
  JoiningThread drainer([&] {
    s->drain(ctx, phase);
    returned.raise();
  });
  clock.awaitPending(1);
  release->raise();
  ASSERT_TRUE(eventually([&] { return receivedOf(*s, phase) == 1; }));
  EXPECT_FALSE(returned.raised()) << "returned before its next look";
  clock.advance(20ms);
  drainer.join();
  EXPECT_EQ(clock.pending(), 0u);
}

// A probe that never comes back holds the drain for 2 s, 100 looks; another phase's does not.
TEST(ProbeDrain, WaitsTwoSecondsForALostProbe) {
  Peer peer(kKey, helloOnly(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  ManualClock clock;
  auto phase = std::make_shared<probePhase>();
  phase->name = kLoadPhase;
  phase->start = now();
  auto other = std::make_shared<probePhase>();
  other->name = kIdlePhase;
  s->send(other);
  s->drain(Context::background(clock), phase);
  EXPECT_EQ(clock.pending(), 0u);

  s->send(phase);
  JoiningThread drainer([&] { s->drain(Context::background(clock), phase); });
  for (int look = 0; look < 100; ++look) {
    clock.awaitPending(1);  // not over yet: it waits for its next look
    clock.advance(20ms);
  }
  drainer.join();
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(ProbeDrain, EndsOnCancellation) {
  Peer peer(kKey, helloOnly(kKey));
  auto s = mustOpen(peer);
  ASSERT_TRUE(s);
  auto phase = std::make_shared<probePhase>();
  phase->name = kLoadPhase;
  s->send(phase);
  ManualClock clock;
  auto ctx = Context::withCancel(Context::background(clock));
  JoiningThread canceller([&] {
    clock.awaitPending(1);
    ctx->cancel();
  });
  s->drain(ctx, phase);  // the clock never moves: only the cancellation can end it
  canceller.join();
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace vantor
