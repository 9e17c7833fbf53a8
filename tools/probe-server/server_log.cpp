// The probe server's event log: a bounded queue and its writer thread.
#include "server_log.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantor {

std::string utcLogTime(const Instant& t) {
  using namespace std::chrono;
  const sys_seconds seconds{std::chrono::seconds(t.unixSeconds)};
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()), t.nanos / 1'000'000);
  return text;
}

struct ServerLog::Shared {
  std::function<void(std::string_view)> write;
  Options options;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<Instant, std::string>> queue;  // guarded by mu
  std::uint64_t dropped = 0;                           // guarded by mu
  bool stopping = false;                               // guarded by mu
  bool writerDone = false;                             // guarded by mu
  Nanos grace = std::chrono::seconds(1);               // guarded by mu

  // Held while the summary function runs, so that setSummary can wait for a call to end.
  std::mutex summaryMu;
  std::function<std::string()> summary;  // guarded by summaryMu

  void run() {
    std::vector<std::pair<Instant, std::string>> batch;
    std::uint64_t droppedTold = 0;
    MonoTime nextSummary = monoNow() + options.summaryEvery;
    std::unique_lock lock(mu);
    for (;;) {
      const auto ready = [&] { return !queue.empty() || stopping; };
      bool summaryDue = false;
      if (options.summaryEvery > Nanos(0)) {
        summaryDue = !changed.wait_until(lock, nextSummary, ready);
      } else {
        changed.wait(lock, ready);
      }
      batch.swap(queue);
      const bool stop = stopping;
      const std::uint64_t droppedNow = dropped;
      lock.unlock();

      std::string text;
      for (const auto& [at, line] : batch) text += utcLogTime(at) + " " + line + "\n";
      batch.clear();
      if (droppedNow != droppedTold) {
        text += utcLogTime(now()) + " " + std::to_string(droppedNow - droppedTold) +
                " log lines dropped: the log's reader was too slow\n";
        droppedTold = droppedNow;
      }
      if (summaryDue && !stop) {
        std::lock_guard summaryLock(summaryMu);
        if (summary) text += utcLogTime(now()) + " " + summary() + "\n";
        nextSummary += options.summaryEvery;
        if (nextSummary < monoNow()) nextSummary = monoNow() + options.summaryEvery;
      }
      if (!text.empty()) write(text);

      lock.lock();
      if (stop && queue.empty()) {
        writerDone = true;
        changed.notify_all();
        return;
      }
    }
  }
};

ServerLog::ServerLog(std::function<void(std::string_view)> write, Options options)
    : shared_(std::make_shared<Shared>()) {
  shared_->write = std::move(write);
  shared_->options = options;
  // A plain thread, because a writer stuck on an output that nobody reads must be left behind
  // at the end instead of holding up the process.
  std::thread([shared = shared_] { shared->run(); }).detach();
}

ServerLog::~ServerLog() {
  setSummary({});
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->changed.notify_all();
  shared_->changed.wait_for(lock, shared_->grace, [&] { return shared_->writerDone; });
}

void ServerLog::post(std::string line) {
  const Instant at = now();
  std::lock_guard lock(shared_->mu);
  if (shared_->queue.size() >= shared_->options.capacity) {
    ++shared_->dropped;
    return;
  }
  shared_->queue.emplace_back(at, std::move(line));
  if (shared_->queue.size() == 1) shared_->changed.notify_one();
}

void ServerLog::setSummary(std::function<std::string()> summary) {
  std::lock_guard lock(shared_->summaryMu);
  shared_->summary = std::move(summary);
}

std::uint64_t ServerLog::dropped() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dropped;
}

void ServerLog::setGrace(Nanos grace) {
  std::lock_guard lock(shared_->mu);
  shared_->grace = grace;
}

}  // namespace vantor
