// The probe server's event log: lines queued by the serving threads and written by a thread of
// its own, so that a slow or stuck reader never holds up serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace vantor {

// The time of a log line: "2026-12-17T15:45:01.123Z" (UTC, milliseconds).
std::string utcLogTime(const Instant& t);

// Takes lines from any thread without ever waiting for the output, and writes each, prefixed
// with the UTC time at which it was posted and ended with "\n", from its own writer thread.
// At most `capacity` lines wait; a line posted to a full queue is dropped and counted, and the
// writer says how many were dropped once it can write again.
class ServerLog {
 public:
  // `write` gets whole lines (several at a time) on the writer thread and may block for as long
  // as the output does. Every `summaryEvery` (zero: never) the writer logs the text of the
  // summary function, if one is set.
  struct Options {
    std::size_t capacity = 4096;
    Nanos summaryEvery{0};
  };
  ServerLog(std::function<void(std::string_view)> write, Options options);

  // Stops the writer after it has written what waits, or after `grace` when the output
  // blocks for that long: the writer is then left behind, blocked, and never writes again.
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Queues `line` (without its time and newline). Never blocks on the output.
  void post(std::string line);

  // Sets (or, empty, removes) the summary function, called on the writer thread. Returns once a
  // call of the previous one has ended, so that its owner may then go away.
  void setSummary(std::function<std::string()> summary);

  // Lines dropped because the queue was full, so far.
  std::uint64_t dropped() const;

  // How long the destructor waits for a blocked output; 1 s unless set.
  void setGrace(Nanos grace);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantor
