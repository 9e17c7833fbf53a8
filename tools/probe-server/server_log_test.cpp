// The server's log: time stamps, a full queue that drops instead of waiting, an output that
// never returns, and the periodic summary.
#include "server_log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace vantor {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;

TEST(ServerLog, TimeIsUtcWithMilliseconds) {
  EXPECT_EQ(utcLogTime(Instant::fromUnixNanos(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utcLogTime(Instant::fromUnixNanos(1'797'522'301'123'999'999)),
            "2026-12-17T15:45:01.123Z");
  EXPECT_EQ(utcLogTime(Instant::fromUnixNanos(951'782'400'000'000'000)),
            "2000-02-29T00:00:00.000Z");
}

// An output that takes lines only when the test lets it; a shared object, so that it outlives
// a log whose writer was left behind.
struct GatedOutput {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int writes = 0;
  std::string written;

  void write(std::string_view lines) {
    std::unique_lock lock(mu);
    ++writes;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    written.append(lines);
    changed.notify_all();
  }
  bool waitWrites(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kGenerous, [&] { return writes >= n; });
  }
  void letThrough() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

// While the output is stuck, posting never waits: lines beyond the queue are dropped and
// counted, and the count is written once the output moves again.
TEST(ServerLog, FullQueueDropsAndCountsInsteadOfWaiting) {
  auto output = std::make_shared<GatedOutput>();
  {
    ServerLog log([output](std::string_view lines) { output->write(lines); },
                  ServerLog::Options{2, Nanos(0)});
    log.post("first");
    ASSERT_TRUE(output->waitWrites(1));  // the writer holds "first" and is stuck
    for (int i = 2; i <= 6; ++i) log.post("line " + std::to_string(i));
    EXPECT_EQ(log.dropped(), 3u);
    output->letThrough();
  }
  const std::string& w = output->written;
  EXPECT_NE(w.find("Z first\n"), std::string::npos) << w;
  EXPECT_NE(w.find("Z line 2\n"), std::string::npos) << w;
  EXPECT_NE(w.find("Z line 3\n"), std::string::npos) << w;
  EXPECT_EQ(w.find("line 4"), std::string::npos) << w;
  EXPECT_NE(w.find("Z 3 log lines dropped: the log's reader was too slow\n"), std::string::npos)
      << w;
}

// An output that never takes its lines holds up the end of the log for the grace time only.
TEST(ServerLog, StuckOutputIsLeftBehindAfterTheGrace) {
  auto output = std::make_shared<GatedOutput>();
  const MonoTime start = monoNow();
  {
    ServerLog log([output](std::string_view lines) { output->write(lines); }, ServerLog::Options{});
    log.setGrace(50ms);
    log.post("never written");
    ASSERT_TRUE(output->waitWrites(1));
  }
  EXPECT_LT(monoNow() - start, kGenerous);
  output->letThrough();  // lets the writer that was left behind finish
}

TEST(ServerLog, WritesTheSummaryPeriodically) {
  std::mutex mu;
  std::condition_variable changed;
  std::string written;
  ServerLog log(
      [&](std::string_view lines) {
        std::lock_guard lock(mu);
        written.append(lines);
        changed.notify_all();
      },
      ServerLog::Options{16, 10ms});
  int calls = 0;
  log.setSummary([&calls] { return "summary " + std::to_string(++calls); });
  std::unique_lock lock(mu);
  EXPECT_TRUE(changed.wait_for(lock, kGenerous, [&] {
    return written.find("Z summary 2\n") != std::string::npos;
  })) << written;
  lock.unlock();
  log.setSummary({});
}

}  // namespace
}  // namespace vantor
