// One-shot signals built on a mutex, a condition variable and a callback list.
#include "platform/signal.h"

#include <list>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vantor {

// Keeps a flag, a condition variable and a callback list behind one mutex, so that testing the
// flag and acting on it is one step. raise() sets the flag, wakes the waiters and runs the
// callbacks under that mutex, while subscribe() returns an object that shares the state and can
// take its entry out again. waitAny() builds on this: it subscribes one local waiter to several
// signals and sleeps on that.
struct Signal::State {
  mutable Mutex mu;  // held while callbacks run
  mutable CondVar cv;
  bool raised GUARDED_BY(mu) = false;
  std::uint64_t nextId GUARDED_BY(mu) = 1;
  std::list<std::pair<std::uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);
};

Signal::Signal() : state_(std::make_shared<State>()) {}
Signal::~Signal() = default;

void Signal::raise() {
  MutexLock lock(state_->mu);
  if (state_->raised) return;
  state_->raised = true;
  state_->cv.notifyAll();
  for (auto& [id, fn] : state_->callbacks) fn();
  state_->callbacks.clear();
}

bool Signal::raised() const {
  MutexLock lock(state_->mu);
  return state_->raised;
}

void Signal::wait() const {
  MutexLock lock(state_->mu);
  while (!state_->raised) state_->cv.wait(state_->mu);
}

bool Signal::waitUntil(MonoTime deadline) const {
  MutexLock lock(state_->mu);
  while (!state_->raised) {
    // The lock is held again after a timeout, so a raise that slips in at the deadline still gives
    // true.
    if (!state_->cv.waitUntil(state_->mu, deadline)) return state_->raised;
  }
  return true;
}

Signal::Subscription Signal::subscribe(std::function<void()> fn) const {
  Subscription sub;
  MutexLock lock(state_->mu);
  // Tested under the lock raise() holds, so a callback runs here or is listed before raise() walks
  // the list; none falls between.
  if (state_->raised) {
    fn();
    return sub;
  }
  const std::uint64_t id = state_->nextId++;
  state_->callbacks.emplace_back(id, std::move(fn));
  sub.state_ = state_;
  sub.id_ = id;
  sub.unsubscribe_ = [](void* raw, std::uint64_t subId) {
    auto* st = static_cast<State*>(raw);
    // Blocks while raise() runs callbacks, which is how reset() waits for them; afterwards the
    // list is empty and nothing is removed.
    MutexLock guard(st->mu);
    st->callbacks.remove_if([&](const auto& entry) { return entry.first == subId; });
  };
  return sub;
}

Signal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), unsubscribe_(other.unsubscribe_) {
  other.unsubscribe_ = nullptr;
}

Signal::Subscription& Signal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    unsubscribe_ = other.unsubscribe_;
    other.unsubscribe_ = nullptr;
  }
  return *this;
}

Signal::Subscription::~Subscription() { reset(); }

void Signal::Subscription::reset() {
  if (unsubscribe_ && state_) unsubscribe_(state_.get(), id_);
  unsubscribe_ = nullptr;
  state_.reset();
}

int waitAny(std::span<const Signal* const> signals, std::optional<MonoTime> deadline) {
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool fired GUARDED_BY(mu) = false;
  } waiter;

  auto firstRaised = [&]() -> int {
    int index = 0;
    for (const Signal* s : signals) {
      if (s->raised()) return index;
      ++index;
    }
    return -1;
  };

  std::vector<Signal::Subscription> subs;
  subs.reserve(signals.size());
  for (const Signal* s : signals) {
    // For a signal already raised this runs inside subscribe(), so `fired` is set before the loop
    // below and no wait happens.
    subs.push_back(s->subscribe([&waiter] {
      MutexLock lock(waiter.mu);
      waiter.fired = true;
      waiter.cv.notifyAll();
    }));
  }
  {
    MutexLock lock(waiter.mu);
    while (!waiter.fired) {
      if (!deadline) {
        waiter.cv.wait(waiter.mu);
      } else if (!waiter.cv.waitUntil(waiter.mu, *deadline)) {
        break;
      }
    }
  }
  // The subscriptions are released with the waiter's lock free, since a callback that is
  // running holds the signal's lock and wants the waiter's.
  subs.clear();
  // Asks the signals afresh: with 2 raised first and 1 soon after, the answer can be 1, and a
  // raise just after the deadline still yields its index.
  return firstRaised();
}

}  // namespace vantor
