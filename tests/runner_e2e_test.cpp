// The iperf3 runner against a real iperf3 server on 127.0.0.1, and its time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <iostream>
#include <memory>
#include <mutex>

#include "json/json.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runner/iperf_run.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIperf = "/usr/bin/iperf3";

// A TCP port on 127.0.0.1 bound by this object and not listening: connections to it are
// refused, and no other socket can take it while the object lives.
class BoundPort {
 public:
  BoundPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~BoundPort() { ::close(fd_); }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing used a moment ago.
int freePort() { return BoundPort().port(); }

// An iperf3 server on 127.0.0.1, run through the process runner so that it is killed, with
// its whole process group, when this object goes away.
class IperfServer {
 public:
  IperfServer() {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) start();
  }
  ~IperfServer() { stop(); }

  int port() const { return port_; }

  // Raised once the server has accepted a client.
  const Signal& accepted() const { return run_->accepted; }

  // What the server has printed so far.
  std::string output() const {
    std::lock_guard lock(run_->mu);
    return run_->output;
  }

 private:
  struct Run {
    ContextPtr ctx = Context::withCancel(Context::background());
    std::mutex mu;  // guards output
    std::string output;
    Signal listening;
    Signal accepted;
    Signal ended;
    JoiningThread thread;
  };

  void start() {
    const int port = freePort();
    auto run = std::make_unique<Run>();
    ProcessSpec spec;
    spec.program = kIperf;
    spec.arguments = {"-s", "-B", "127.0.0.1", "-p", std::to_string(port), "--forceflush"};
    spec.environment = {"LANG=C"};
    Run* r = run.get();
    spec.stdoutSink = [r](std::string_view chunk) {
      std::lock_guard lock(r->mu);
      r->output.append(chunk);
      if (r->output.find("Server listening") != std::string::npos) r->listening.raise();
      if (r->output.find("Accepted connection") != std::string::npos) r->accepted.raise();
      return SinkWrite{chunk.size(), Status()};
    };
    run->thread = JoiningThread([r, spec] {
      // The server is ended by cancellation; how it ended does not matter here.
      static_cast<void>(runProcess(r->ctx, spec));
      r->ended.raise();
    });
    const int got = waitAny({&run->listening, &run->ended}, monoNow() + 30s);
    run_ = std::move(run);
    if (got == 0) {
      port_ = port;
    } else {
      stop();  // the port was taken meanwhile, or the server is stuck: try another one
    }
  }

  void stop() {
    if (!run_) return;
    run_->ctx->cancel();
    run_->thread.join();
    run_.reset();
  }

  int port_ = 0;
  std::unique_ptr<Run> run_;
};

combinedConfig realConfig(int port, const char* direction, std::int64_t seconds) {
  combinedConfig c;
  c.serverIP = "127.0.0.1";
  c.iperfPort = port;
  c.iperfDirection = direction;
  c.targetMbps = 1;
  c.durationSeconds = seconds;
  c.datagramLength = 1200;
  c.iperfPath = kIperf;
  return c;
}

void expectCompleteReport(const iperfResult& r, const std::string& name) {
  EXPECT_EQ(r.errorText, "") << name;
  const auto members = json::objectMembers(r.rawJSON);
  ASSERT_TRUE(members) << name << ": " << r.rawJSON.substr(0, 200);
  const auto end = json::lastMember(*members, "end");
  ASSERT_TRUE(end) << name;
  const auto endMembers = json::objectMembers(*end);
  ASSERT_TRUE(endMembers) << name;
  EXPECT_FALSE(endMembers->empty()) << name;
  EXPECT_FALSE(r.started.isZero()) << name;
  EXPECT_GE(wallDifference(r.started, r.ended), 1s) << name;
}

TEST(RunIperfWithRealIperf3, UploadAndDownloadGiveCompleteReports) {
  IperfServer server;
  ASSERT_NE(server.port(), 0) << "no iperf3 server could be started";
  for (const char* direction : {"upload", "download"}) {
    const auto r = runIperf(Context::background(), realConfig(server.port(), direction, 2));
    expectCompleteReport(r, direction);
    EXPECT_THAT(r.rawJSON, ::testing::ContainsRegex(std::string("\"reverse\":[ \t\n]*") +
                                                    (direction[0] == 'd' ? "1" : "0")))
        << direction;
  }
}

TEST(RunIperfWithRealIperf3, SecondClientOfABusyServerGetsTheBusyMessage) {
  IperfServer server;
  ASSERT_NE(server.port(), 0) << "no iperf3 server could be started";
  iperfResult first;
  Signal firstEnded;
  JoiningThread firstRun([&] {
    first = runIperf(Context::background(), realConfig(server.port(), "upload", 5));
    firstEnded.raise();
  });
  // Should the server see no client, say how the first run ended and what the server printed.
  waitAny({&server.accepted(), &firstEnded}, monoNow() + 60s);
  ASSERT_TRUE(server.accepted().raised())
      << "first run: "
      << (firstEnded.raised() ? "ended: \"" + first.errorText + "\" " + first.rawJSON.substr(0, 400)
                              : std::string("still running"))
      << "\nserver output: " << server.output();
  const auto second = runIperf(Context::background(), realConfig(server.port(), "upload", 2));
  EXPECT_EQ(second.errorText, "日本测试服务器正忙，请等待另一端测试结束后再试。");
  firstRun.join();
  expectCompleteReport(first, "first client");
}

TEST(RunIperfWithRealIperf3, NoServerIsARunFailureWithIperfsReason) {
  const BoundPort refusing;
  const auto r = runIperf(Context::background(), realConfig(refusing.port(), "upload", 2));
  EXPECT_THAT(r.errorText, ::testing::StartsWith("iperf3 测试失败："));
  EXPECT_FALSE(r.rawJSON.empty());
}

// The limit is the duration plus 20 seconds, here 21; the child is killed when it passes.
TEST(RunIperfTimeLimit, ChildThatNeverEndsIsKilledAtTheLimit) {
  testing::ScopedEnv actions(testing::kHelperActionsVariable,
                             testing::helperActions({"--out", "{\"end\":{\"a\":1}}", "--hang"}));
  auto config = realConfig(5201, "upload", 1);
  config.iperfPath = testing::childHelperPath();
  const auto start = monoNow();
  const auto r = runIperf(Context::background(), config);
  const auto took = monoNow() - start;
  EXPECT_EQ(r.errorText, "iperf3 测试超时，请检查服务器和 TCP/UDP 测试端口。");
  EXPECT_EQ(r.rawJSON, "{\"end\":{\"a\":1}}");
  EXPECT_GE(took, 21s);
  EXPECT_LT(took, 120s);
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// While iperf3 runs, the runner waits on descriptors and conditions and uses next to no CPU.
// The bound is far above the real figure and far below what any polling loop would take.
TEST(RunIperfWithRealIperf3, RunnerIsIdleWhileIperf3Runs) {
  IperfServer server;
  ASSERT_NE(server.port(), 0) << "no iperf3 server could be started";
  const double before = cpuSeconds();
  const auto r = runIperf(Context::background(), realConfig(server.port(), "upload", 10));
  const double used = cpuSeconds() - before;
  expectCompleteReport(r, "10 s run");
  std::cout << "runner CPU time for a 10 s iperf3 run: " << used << " s\n";
  RecordProperty("runner_cpu_seconds", std::to_string(used));
  EXPECT_LT(used, 2.0);
}

}  // namespace
}  // namespace vantor
