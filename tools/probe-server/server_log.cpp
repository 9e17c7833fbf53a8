// The probe server's event log: a bounded queue and its writer thread.
#include "server_log.h"

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vantor {

// Queues log lines in memory and writes them from a detached thread. post stamps and queues a line
// under mu; run swaps the whole queue out, formats it with utcLogTime and calls write with no lock
// held, so posting goes on while the output blocks. The summary function has a mutex of its own.
// The thread and the ServerLog share their state through a shared_ptr, so it outlives a destructor
// that gave up waiting.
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

  Mutex mu;
  CondVar changed;  // notified when a line is queued, the log stops or the writer is done
  std::vector<std::pair<Instant, std::string>> queue GUARDED_BY(mu);
  std::uint64_t dropped GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  bool writerDone GUARDED_BY(mu) = false;
  Nanos grace GUARDED_BY(mu) = std::chrono::seconds(1);

  // Held while the summary function runs, so that setSummary can wait for a call to end.
  Mutex summaryMu;
  std::function<std::string()> summary GUARDED_BY(summaryMu);

  void run() {
    std::vector<std::pair<Instant, std::string>> batch;
    // `dropped` only grows; this is the part already reported. A total of 5 with 3 told gives "2
    // log lines dropped".
    std::uint64_t droppedTold = 0;
    MonoTime nextSummary = monoNow() + options.summaryEvery;
    MutexLock lock(mu);
    for (;;) {
      bool summaryDue = false;
      // waitUntil returns false at the deadline, so a summary is due only when the time ran out
      // with nothing queued. If lines are waiting they go first, and the summary follows on a
      // later pass.
      while (queue.empty() && !stopping && !summaryDue) {
        if (options.summaryEvery > Nanos(0)) {
          summaryDue = !changed.waitUntil(mu, nextSummary) && queue.empty() && !stopping;
        } else {
          changed.wait(mu);
        }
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
        MutexLock summaryLock(summaryMu);
        if (summary) text += utcLogTime(now()) + " " + summary() + "\n";
        // Counting from the due time keeps an even pace. After a long block it starts afresh
        // instead of catching up: with a 60 s interval, a summary due at 60 s but made at 200 s
        // would give 120 s, so the next is set to 260 s.
        nextSummary += options.summaryEvery;
        if (nextSummary < monoNow()) nextSummary = monoNow() + options.summaryEvery;
      }
      if (!text.empty()) write(text);

      lock.lock();
      // Tests the `stop` copied before the write, not `stopping`: a stop that arrives during the
      // write gets one more pass, which reports any last drops.
      if (stop && queue.empty()) {
        writerDone = true;
        changed.notifyAll();
        return;
      }
    }
  }
};

ServerLog::ServerLog(std::function<void(std::string_view)> write, Options options)
    : shared_(std::make_shared<Shared>()) {
  // Both fields are set before the thread starts, because the writer reads them without a lock.
  shared_->write = std::move(write);
  shared_->options = options;
  // A plain thread, because a writer stuck on an output that nobody reads must be left behind
  // at the end instead of holding up the process.
  std::thread([shared = shared_] { shared->run(); }).detach();
}

ServerLog::~ServerLog() {
  setSummary({});
  MutexLock lock(shared_->mu);
  shared_->stopping = true;
  shared_->changed.notifyAll();
  // One fixed deadline, so that wake-ups for other reasons do not lengthen the wait.
  const MonoTime giveUp = monoNow() + shared_->grace;
  while (!shared_->writerDone && shared_->changed.waitUntil(shared_->mu, giveUp)) {
  }
}

void ServerLog::post(std::string line) {
  const Instant at = now();
  MutexLock lock(shared_->mu);
  if (shared_->queue.size() >= shared_->options.capacity) {
    ++shared_->dropped;
    return;
  }
  shared_->queue.emplace_back(at, std::move(line));
  // The writer sleeps only on an empty queue, so only the first line into it needs to wake it.
  if (shared_->queue.size() == 1) shared_->changed.notifyOne();
}

void ServerLog::setSummary(std::function<std::string()> summary) {
  MutexLock lock(shared_->summaryMu);
  shared_->summary = std::move(summary);
}

std::uint64_t ServerLog::dropped() const {
  MutexLock lock(shared_->mu);
  return shared_->dropped;
}

void ServerLog::setGrace(Nanos grace) {
  MutexLock lock(shared_->mu);
  shared_->grace = grace;
}

}  // namespace vantor
