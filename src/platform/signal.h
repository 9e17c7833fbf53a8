// One-shot signals and waiting on the first of several of them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.h"

namespace vantor {

// A signal that is raised once and stays raised. Any number of threads may wait on it or
// subscribe to it; raising it again does nothing. Thread-safe.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal, wakes every waiter and runs every subscribed callback (on this thread,
  // under the signal's internal lock). Later calls do nothing.
  void raise();

  bool raised() const;

  // Blocks until the signal is raised.
  void wait() const;

  // Blocks until the signal is raised or `deadline` passes; true when it was raised.
  bool waitUntil(MonoTime deadline) const;

  // Keeps a callback registered until it is destroyed; destroying it waits for a callback that
  // is running at that moment, so after the destructor returns the callback never runs again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class Signal;
    struct State;
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
    void (*unsubscribe_)(void*, std::uint64_t) = nullptr;
  };

  // Runs `fn` once when the signal is raised, or at once (on this thread) if it has been
  // raised already. `fn` runs under the signal's lock: it must be short, must not block and
  // must not touch this signal or its subscriptions.
  [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until one of `signals` is raised or `deadline` (if any) passes. Returns the index of a
// raised signal (the lowest one raised at the moment of checking), or -1 at the deadline.
// `deadline` is a reading of the system's monotonic clock; code that is handed a clock waits
// through Clock::waitAny instead.
int waitAny(std::span<const Signal* const> signals, std::optional<MonoTime> deadline);
inline int waitAny(std::initializer_list<const Signal*> signals, std::optional<MonoTime> deadline) {
  return waitAny(std::span<const Signal* const>(signals.begin(), signals.size()), deadline);
}

}  // namespace vantor
