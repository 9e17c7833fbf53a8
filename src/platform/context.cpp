// Cancellation contexts.
#include "platform/context.h"

namespace vantor {

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::makeChild(const ContextPtr& parent) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  Context* raw = child.get();
  const Context* up = parent.get();
  // The parent's error is set before its signal is raised, so it is readable here.
  child->parentLink_ = parent->done_.subscribe([raw, up] {
    const std::string why = up->err();
    raw->finish(why == kContextDeadlineExceeded ? kContextDeadlineExceeded : kContextCanceled);
  });
  return child;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent); }

ContextPtr Context::withDeadline(const ContextPtr& parent, MonoTime deadline) {
  ContextPtr child = makeChild(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return child;  // the parent ends first
  child->deadline_ = deadline;
  if (monoNow() >= deadline) {
    child->finish(kContextDeadlineExceeded);
    return child;
  }
  Context* raw = child.get();
  child->timer_ = JoiningThread([raw, deadline] {
    if (!raw->done_.waitUntil(deadline)) raw->finish(kContextDeadlineExceeded);
  });
  return child;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Nanos timeout) {
  return withDeadline(parent, monoNow() + timeout);
}

Context::~Context() {
  // Unlink from the parent first so that no callback can reach this object any more.
  parentLink_.reset();
  if (timer_.joinable()) {
    done_.raise();  // wakes the timer thread; nobody can observe this context any longer
    timer_.join();
  }
}

void Context::cancel() { finish(kContextCanceled); }

void Context::finish(const char* why) {
  {
    std::lock_guard lock(mu_);
    if (!err_.empty()) return;
    err_ = why;
  }
  done_.raise();
}

std::string Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Error Context::error() const {
  const std::string why = err();
  return Error(why, why == kContextDeadlineExceeded ? ErrorKind::timeout : ErrorKind::cancelled);
}

bool Context::deadlineExceeded() const { return err() == kContextDeadlineExceeded; }

}  // namespace vantor
