// One-shot signals built on a mutex, a condition variable and a callback list.
#include "platform/signal.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace vantor {

struct Signal::State {
  mutable std::mutex mu;  // guards raised, nextId and callbacks; held while callbacks run
  mutable std::condition_variable cv;
  bool raised = false;
  std::uint64_t nextId = 1;
  std::list<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

Signal::Signal() : state_(std::make_shared<State>()) {}
Signal::~Signal() = default;

void Signal::raise() {
  std::lock_guard lock(state_->mu);
  if (state_->raised) return;
  state_->raised = true;
  state_->cv.notify_all();
  for (auto& [id, fn] : state_->callbacks) fn();
  state_->callbacks.clear();
}

bool Signal::raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

void Signal::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

bool Signal::waitUntil(MonoTime deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->raised; });
}

Signal::Subscription Signal::subscribe(std::function<void()> fn) const {
  Subscription sub;
  std::lock_guard lock(state_->mu);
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
    std::lock_guard guard(st->mu);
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
    std::mutex mu;  // guards fired
    std::condition_variable cv;
    bool fired = false;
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
    subs.push_back(s->subscribe([&waiter] {
      std::lock_guard lock(waiter.mu);
      waiter.fired = true;
      waiter.cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(waiter.mu);
    if (deadline) {
      waiter.cv.wait_until(lock, *deadline, [&] { return waiter.fired; });
    } else {
      waiter.cv.wait(lock, [&] { return waiter.fired; });
    }
  }
  // The subscriptions are released with the waiter's lock free, since a callback that is
  // running holds the signal's lock and wants the waiter's.
  subs.clear();
  return firstRaised();
}

}  // namespace vantor
