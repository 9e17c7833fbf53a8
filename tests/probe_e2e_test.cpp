// The probe session and its phases against the project's probe server, run as a real process,
// on the real clock: the end-to-end side of what the probe module's unit tests show on a manual
// clock (the 3 s baseline, late and duplicated echoes, the 5 s handshake limit, cancellation).
#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "probe/session.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "server-session-test-key-0123456789";

std::span<const std::uint8_t> keyOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double seconds(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// vantor-probe-server on a free port of 127.0.0.1, with the given extra options, until the
// object is destroyed.
class RealServer {
 public:
  explicit RealServer(std::vector<std::string> options)
      : stop_(Context::withCancel(Context::background())) {
    ProcessSpec spec;
    spec.program = VANTOR_PROBE_SERVER;
    spec.arguments = {"--listen", "127.0.0.1:0"};
    spec.arguments.insert(spec.arguments.end(), options.begin(), options.end());
    for (const std::string& entry : environmentList()) {
      if (!entry.starts_with("PROBE_TOKEN=")) spec.environment.push_back(entry);
    }
    spec.environment.push_back("PROBE_TOKEN=" + kToken);
    spec.stdoutSink = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      out_.append(chunk);
      // The first line names the bound address: "... listening on udp 127.0.0.1:PORT".
      const auto eol = out_.find('\n');
      if (eol != std::string::npos && !ready_.raised()) {
        const auto colon = out_.rfind(':', eol);
        unsigned port = 0;
        std::from_chars(out_.data() + colon + 1, out_.data() + eol, port);
        port_ = static_cast<std::uint16_t>(port);
        ready_.raise();
      }
      return SinkWrite{chunk.size(), Status()};
    };
    // The server is ended by cancellation; how it ended does not matter here.
    thread_ = JoiningThread([this, spec] { static_cast<void>(runProcess(stop_, spec)); });
    EXPECT_TRUE(ready_.waitUntil(monoNow() + 20s)) << "the server did not start";
  }
  ~RealServer() {
    stop_->cancel();
    thread_.join();
  }

  std::uint16_t port() {
    std::lock_guard lock(mu_);
    return port_;
  }

 private:
  ContextPtr stop_;
  std::mutex mu_;  // guards out_ and port_
  std::string out_;
  std::uint16_t port_ = 0;
  Signal ready_;
  JoiningThread thread_;
};

Result<std::unique_ptr<probeSession>> openTo(RealServer& server, const std::string& key = kToken,
                                             ContextPtr ctx = Context::background()) {
  return openProbeSession(ctx, "127.0.0.1", server.port(), keyOf(key));
}

// A run's probing as the combined measurement drives it: a 3 s idle baseline, then a load
// phase, on one session whose numbers run on.
TEST(ProbeAgainstServer, IdleThenLoadOnOneSession) {
  RealServer server({});
  auto s = openTo(server);
  ASSERT_TRUE(s.ok()) << s.error().message;
  probeSession& session = **s;
  EXPECT_NE(session.sessionId(), SessionId{});
  auto ctx = Context::background();

  auto idle = session.startPhase(ctx, kIdlePhase, now());
  std::this_thread::sleep_for(3s);
  idle.stopPhase();
  session.drain(ctx, idle.phase);
  const phaseSnapshot idleShot = session.snapshot(idle.phase);
  EXPECT_GE(idleShot.metadata.Sent, 13);
  EXPECT_LE(idleShot.metadata.Sent, 16);
  EXPECT_EQ(idleShot.metadata.Received, idleShot.metadata.Sent);
  EXPECT_EQ(idleShot.metadata.Error, "");
  ASSERT_TRUE(idleShot.summary.has_value());
  EXPECT_GT(idleShot.summary->Min, 0.0);
  EXPECT_LT(idleShot.summary->Max, 2000.0);
  for (std::size_t i = 0; i < idleShot.samples.size(); ++i) {
    EXPECT_EQ(idleShot.samples[i].Sequence, i + 1);
  }

  auto load = session.startPhase(ctx, kLoadPhase, now());
  std::this_thread::sleep_for(1100ms);
  load.stopPhase();
  session.drain(ctx, load.phase);
  const phaseSnapshot loadShot = session.snapshot(load.phase);
  ASSERT_FALSE(loadShot.samples.empty());
  EXPECT_EQ(loadShot.samples.front().Sequence, idleShot.metadata.Sent + 1);
  EXPECT_EQ(loadShot.metadata.Received, loadShot.metadata.Sent);
  EXPECT_EQ(loadShot.metadata.PhaseDefinition, kPhaseDefinitionLoad);
  session.close();
  session.close();
  for (std::uint8_t b : session.keyCopy()) ASSERT_EQ(b, 0);
}

TEST(ProbeAgainstServer, DuplicatedEchoesCountOnce) {
  RealServer server({"--duplicate-echoes"});
  auto s = openTo(server);
  ASSERT_TRUE(s.ok()) << s.error().message;
  auto ctx = Context::background();
  auto load = (*s)->startPhase(ctx, kLoadPhase, now());
  std::this_thread::sleep_for(1100ms);
  load.stopPhase();
  (*s)->drain(ctx, load.phase);
  std::this_thread::sleep_for(200ms);
  const auto shot = (*s)->snapshot(load.phase);
  EXPECT_GE(shot.metadata.Sent, 3);
  EXPECT_EQ(shot.metadata.Received, shot.metadata.Sent);
  EXPECT_EQ(shot.metadata.Lost, 0);
}

// Every second echo comes 2.5 s late: those probes are lost, the others count.
TEST(ProbeAgainstServer, LateEchoesAreLost) {
  RealServer server({"--late-every", "2", "--late-ms", "2500"});
  auto s = openTo(server);
  ASSERT_TRUE(s.ok()) << s.error().message;
  auto ctx = Context::background();
  auto load = (*s)->startPhase(ctx, kLoadPhase, now());
  std::this_thread::sleep_for(1100ms);
  load.stopPhase();
  std::this_thread::sleep_for(3s);  // every late echo has come back by now
  const auto shot = (*s)->snapshot(load.phase);
  const auto sent = shot.metadata.Sent;
  EXPECT_GE(sent, 4);
  EXPECT_EQ(shot.metadata.Received, sent - sent / 2);
  EXPECT_EQ(shot.metadata.Lost, sent / 2);
  for (const RTTSample& sample : shot.samples) EXPECT_LE(sample.RTTMs, 2000.0);
}

TEST(ProbeAgainstServer, DroppedHellosAreSentAgain) {
  RealServer server({"--drop-hellos", "2"});
  const MonoTime start = monoNow();
  auto s = openTo(server);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_GE(seconds(start, monoNow()), 0.8);  // two windows passed unanswered
}

TEST(ProbeAgainstServer, WrongKeyTimesOutAfterFiveSeconds) {
  RealServer server({});
  const MonoTime start = monoNow();
  auto s = openTo(server, "server-session-test-key-0123456780");
  const double elapsed = seconds(start, monoNow());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "UDP 探针认证无响应，请核对测试密钥、UDP 58761 和电脑系统时间。");
  EXPECT_GE(elapsed, 5.0);
  EXPECT_LT(elapsed, 6.5);
}

TEST(ProbeAgainstServer, CancellationEndsTheHandshakeWithinOneWindow) {
  RealServer server({"--silent"});
  auto ctx = Context::withCancel(Context::background());
  MonoTime cancelledAt;
  JoiningThread canceller([&] {
    std::this_thread::sleep_for(700ms);
    cancelledAt = monoNow();
    ctx->cancel();
  });
  auto s = openTo(server, kToken, ctx);
  const MonoTime returnedAt = monoNow();
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::cancelled);
  EXPECT_LT(seconds(cancelledAt, returnedAt), 1.5);
}

}  // namespace
}  // namespace vantor
