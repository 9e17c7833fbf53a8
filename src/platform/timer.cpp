// Timers on a queue ordered by deadline: the real clock's shared timer thread and the manual
// clock's hand-moved time.
#include "platform/timer.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vantor {

// The pending calls of one clock, ordered by deadline and then by the order they were made.
class TimerQueue {
 public:
  Timer add(const std::shared_ptr<TimerQueue>& self, MonoTime deadline, std::function<void()> fn) {
    MutexLock lock(mu);
    return addLocked(self, deadline, std::move(fn));
  }

  Timer addLocked(const std::shared_ptr<TimerQueue>& self, MonoTime deadline,
                  std::function<void()> fn) REQUIRES(mu) {
    Timer timer;
    timer.queue_ = self;
    timer.due_ = deadline;
    timer.id_ = nextId++;
    calls.emplace(Key{deadline, timer.id_}, std::move(fn));
    changed.notifyAll();
    return timer;
  }

  void cancel(MonoTime due, std::uint64_t id) {
    MutexLock lock(mu);
    if (calls.erase(Key{due, id}) > 0) {
      changed.notifyAll();
      return;
    }
    if (firingThread == std::this_thread::get_id()) return;  // a call resetting its own timer
    while (firing == id) changed.wait(mu);
  }

  // Runs, one after another and each without the lock, every call due at `now()`. Called with
  // the lock held; returns with it held.
  template <class Now>
  void fireDue(Now now) REQUIRES(mu) {
    while (!calls.empty() && calls.begin()->first.due <= now()) {
      auto node = calls.extract(calls.begin());
      firing = node.key().id;
      firingThread = std::this_thread::get_id();
      mu.unlock();
      node.mapped()();
      mu.lock();
      firing = 0;
      firingThread = std::thread::id();
      changed.notifyAll();
    }
  }

  struct Key {
    MonoTime due;
    std::uint64_t id;
    bool operator<(const Key& other) const {
      return due != other.due ? due < other.due : id < other.id;
    }
  };

  mutable Mutex mu;
  mutable CondVar changed;  // a call added, cancelled or run; the time moved
  std::map<Key, std::function<void()>> calls GUARDED_BY(mu);
  std::uint64_t nextId GUARDED_BY(mu) = 1;
  std::uint64_t firing GUARDED_BY(mu) = 0;  // the id of the call running now, if any
  std::thread::id firingThread GUARDED_BY(mu);
  MonoTime manualNow GUARDED_BY(mu){};  // the manual clock's reading
};

Timer::Timer(Timer&& other) noexcept
    : queue_(std::move(other.queue_)), due_(other.due_), id_(other.id_) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
    due_ = other.due_;
    id_ = other.id_;
  }
  return *this;
}

Timer::~Timer() { reset(); }

void Timer::reset() {
  if (queue_) queue_->cancel(due_, id_);
  queue_.reset();
}

int Clock::waitAny(std::span<const Signal* const> signals, std::optional<MonoTime> deadline) {
  if (!deadline) return vantor::waitAny(signals, std::nullopt);
  Signal passed;
  const Timer timer = at(*deadline, [&passed] { passed.raise(); });
  std::vector<const Signal*> all(signals.begin(), signals.end());
  all.push_back(&passed);
  const int index = vantor::waitAny(all, std::nullopt);
  return index == static_cast<int>(signals.size()) ? -1 : index;
}

namespace {

class RealClock : public Clock {
 public:
  MonoTime monoNow() const override { return MonoClock::now(); }

  Timer at(MonoTime deadline, std::function<void()> fn) override {
    MutexLock lock(queue_->mu);
    if (!started_) {
      started_ = true;
      thread_ = std::thread([queue = queue_] { serve(*queue); });
    }
    return queue_->addLocked(queue_, deadline, std::move(fn));
  }

  // The real clock waits on the signals' own condition variables rather than through a timer.
  int waitAny(std::span<const Signal* const> signals, std::optional<MonoTime> deadline) override {
    return vantor::waitAny(signals, deadline);
  }

 private:
  // Runs for the rest of the process once the first timer is made.
  [[noreturn]] static void serve(TimerQueue& queue) {
    MutexLock lock(queue.mu);
    for (;;) {
      if (queue.calls.empty()) {
        queue.changed.wait(queue.mu);
        continue;
      }
      const MonoTime next = queue.calls.begin()->first.due;
      if (MonoClock::now() < next) {
        queue.changed.waitUntil(queue.mu, next);
        continue;
      }
      queue.fireDue([] { return MonoClock::now(); });
    }
  }

  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
  bool started_ GUARDED_BY(queue_->mu) = false;
  std::thread thread_;  // never joined: it serves until the process ends
};

}  // namespace

Clock& realClock() {
  // Never destroyed, so that a context that ends during the program's exit still finds it.
  static Clock* const clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock()
    : queue_(std::make_shared<TimerQueue>()),
      start_(MonoTime(std::chrono::hours(1000))),
      startUnixMillis_(unixMillis(now())) {
  MutexLock lock(queue_->mu);
  queue_->manualNow = start_;
}

std::int64_t ManualClock::unixMillisNow() const {
  return startUnixMillis_ +
         std::chrono::duration_cast<std::chrono::milliseconds>(monoNow() - start_).count();
}

ManualClock::~ManualClock() = default;

MonoTime ManualClock::monoNow() const {
  MutexLock lock(queue_->mu);
  return queue_->manualNow;
}

Timer ManualClock::at(MonoTime deadline, std::function<void()> fn) {
  // A call already due runs at once and is never pending, so that awaitPending() counts only
  // waits that need the clock to move.
  MutexLock lock(queue_->mu);
  if (deadline > queue_->manualNow) return queue_->addLocked(queue_, deadline, std::move(fn));
  lock.unlock();
  fn();
  return Timer();
}

void ManualClock::advance(Nanos step) {
  MutexLock lock(queue_->mu);
  queue_->manualNow += step;
  // Read under the lock, which fireDue holds whenever it asks.
  queue_->fireDue([this]() NO_THREAD_SAFETY_ANALYSIS { return queue_->manualNow; });
}

std::size_t ManualClock::pending() const {
  MutexLock lock(queue_->mu);
  return queue_->calls.size();
}

void ManualClock::awaitPending(std::size_t count) const {
  MutexLock lock(queue_->mu);
  while (queue_->calls.size() < count) queue_->changed.wait(queue_->mu);
}

}  // namespace vantor
