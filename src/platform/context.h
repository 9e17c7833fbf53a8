// Cancellation contexts: a cancel action, an optional deadline and a parent chain.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/result.h"
#include "platform/signal.h"
#include "platform/timer.h"

namespace vantor {

class Context;
using ContextPtr = std::shared_ptr<Context>;

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

// How a context ended, if it has.
enum class ContextEnd { running, canceled, deadlineExceeded };

// A context ends once: by its own cancel(), when its deadline passes, or when its parent ends,
// whichever comes first; its error then says which ("context canceled" or "context deadline
// exceeded", a child taking its parent's). Waits and subscriptions on `doneSignal()` wake on
// that moment. Thread-safe; shared by pointer. Deadlines are readings of the clock the root
// context was made with, which every descendant shares; a pending deadline is a timer on that
// clock until the context ends or is destroyed.
class Context {
 public:
  // A context that never ends by itself, on `clock` (which must outlive every context made from
  // this one).
  static ContextPtr background(Clock& clock = realClock());
  // A child of `parent` with its own cancel action.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child of `parent` that also ends at `deadline` (or at the parent's deadline if earlier).
  static ContextPtr withDeadline(const ContextPtr& parent, MonoTime deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Nanos timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with "context canceled" unless it has ended already. Safe from any
  // thread, any number of times.
  void cancel();

  bool done() const { return done_.raised(); }
  // Empty while the context runs; afterwards "context canceled" or "context deadline exceeded".
  std::string err() const;
  // How the context ended; `running` while it runs.
  ContextEnd end() const;
  // The error as an Error value of kind `cancelled` or `timeout`; meaningful once done.
  Error error() const;
  bool deadlineExceeded() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<MonoTime> deadline() const { return deadline_; }
  // The clock its deadlines are read on.
  Clock& clock() const { return *clock_; }

  const Signal& doneSignal() const { return done_; }
  void wait() const { done_.wait(); }
  // Blocks until the context ends or `until` passes on its clock; true when the context has ended.
  bool waitUntil(MonoTime until) const { return clock_->waitAny({&done_}, until) == 0; }

 private:
  explicit Context(Clock& clock) : clock_(&clock) {}
  void finish(ContextEnd how);
  static ContextPtr makeChild(const ContextPtr& parent);

  Clock* clock_;
  ContextPtr parent_;
  std::optional<MonoTime> deadline_;
  Signal done_;
  mutable Mutex mu_;
  ContextEnd end_ GUARDED_BY(mu_) = ContextEnd::running;
  Signal::Subscription parentLink_;
  Timer timer_;
};

}  // namespace vantor
