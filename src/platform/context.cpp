// Cancellation contexts.
#include "platform/context.h"

namespace vantor {

ContextPtr Context::background(Clock& clock) { return ContextPtr(new Context(clock)); }

ContextPtr Context::makeChild(const ContextPtr& parent) {
  ContextPtr child(new Context(*parent->clock_));
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  Context* raw = child.get();
  const Context* up = parent.get();
  // The parent's end is recorded before its signal is raised, so it is readable here.
  child->parentLink_ = parent->done_.subscribe([raw, up] {
    raw->finish(up->end() == ContextEnd::deadlineExceeded ? ContextEnd::deadlineExceeded
                                                          : ContextEnd::canceled);
  });
  return child;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent); }

ContextPtr Context::withDeadline(const ContextPtr& parent, MonoTime deadline) {
  ContextPtr child = makeChild(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return child;  // the parent ends first
  child->deadline_ = deadline;
  if (child->clock_->monoNow() >= deadline) {
    child->finish(ContextEnd::deadlineExceeded);
    return child;
  }
  Context* raw = child.get();
  child->timer_ = child->clock_->at(deadline, [raw] { raw->finish(ContextEnd::deadlineExceeded); });
  return child;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Nanos timeout) {
  return withDeadline(parent, parent->clock_->monoNow() + timeout);
}

Context::~Context() {
  // Unlink from the parent and the clock first so that no callback can reach this object any
  // more; each waits for a callback running at that moment.
  parentLink_.reset();
  timer_.reset();
}

void Context::cancel() { finish(ContextEnd::canceled); }

void Context::finish(ContextEnd how) {
  {
    MutexLock lock(mu_);
    if (end_ != ContextEnd::running) return;
    end_ = how;
  }
  done_.raise();
}

ContextEnd Context::end() const {
  MutexLock lock(mu_);
  return end_;
}

std::string Context::err() const {
  switch (end()) {
    case ContextEnd::running:
      return "";
    case ContextEnd::canceled:
      return kContextCanceled;
    case ContextEnd::deadlineExceeded:
      return kContextDeadlineExceeded;
  }
  return "";
}

Error Context::error() const {
  const ContextEnd how = end();
  return Error(err(),
               how == ContextEnd::deadlineExceeded ? ErrorKind::timeout : ErrorKind::cancelled);
}

bool Context::deadlineExceeded() const { return end() == ContextEnd::deadlineExceeded; }

}  // namespace vantor
