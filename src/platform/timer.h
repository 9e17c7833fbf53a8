// The clock that code which waits is handed: the system's monotonic clock with one shared timer
// thread, and a manual clock that tests move by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/signal.h"

namespace vantor {

class TimerQueue;

// A call scheduled on a clock. Destroying or resetting it cancels the call; when the call is
// running on another thread at that moment, reset() waits for it to return, so afterwards it
// never runs. Movable, not copyable.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void reset();

 private:
  friend class TimerQueue;
  std::shared_ptr<TimerQueue> queue_;
  MonoTime due_{};
  std::uint64_t id_ = 0;
};

// A monotonic clock with timers. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current reading.
  virtual MonoTime monoNow() const = 0;

  // The wall clock that goes with it, in whole milliseconds since 1970-01-01 UTC: the
  // system's for the real clock.
  virtual std::int64_t unixMillisNow() const { return unixMillis(now()); }

  // Runs `fn` once `deadline` has passed on this clock, unless the returned timer is reset or
  // destroyed first. It runs on the clock's own thread (the real clock's timer thread; for a
  // manual clock the thread that moves it, or the caller when the deadline has passed already),
  // one call at a time: it must be short, must not block and must not reset its own timer.
  [[nodiscard]] virtual Timer at(MonoTime deadline, std::function<void()> fn) = 0;

  // Waits until one of `signals` is raised or `deadline` (if any) passes on this clock. Returns
  // the index of a raised signal (the lowest one raised at the moment of checking), or -1 at the
  // deadline.
  virtual int waitAny(std::span<const Signal* const> signals, std::optional<MonoTime> deadline);
  int waitAny(std::initializer_list<const Signal*> signals, std::optional<MonoTime> deadline) {
    return waitAny(std::span<const Signal* const>(signals.begin(), signals.size()), deadline);
  }
};

// The system's monotonic clock. Its timers share one thread, started with the first timer and
// kept for the rest of the process. Lives as long as the process.
Clock& realClock();

// A clock that stands still until advance() moves it; the timers that come due run on the
// advancing thread. For tests of timeouts and schedules, which then take no real time.
class ManualClock : public Clock {
 public:
  // Starts at an arbitrary fixed reading, far from the real clock's.
  ManualClock();
  ~ManualClock() override;

  MonoTime monoNow() const override;
  // The system's wall clock when this clock was made, moved on as this clock is moved.
  std::int64_t unixMillisNow() const override;
  [[nodiscard]] Timer at(MonoTime deadline, std::function<void()> fn) override;

  // Moves the clock forward by `step` and runs every timer that has come due, in order of
  // their deadlines.
  void advance(Nanos step);

  // The number of timers scheduled and not yet run or cancelled.
  std::size_t pending() const;

  // Blocks (on the real clock, without limit) until at least `count` timers are pending: a test
  // waits so for the code under test to start its wait before moving the clock.
  void awaitPending(std::size_t count) const;

 private:
  std::shared_ptr<TimerQueue> queue_;
  MonoTime start_;
  std::int64_t startUnixMillis_ = 0;
};

}  // namespace vantor
