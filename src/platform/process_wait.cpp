// The parts of the child-process runner that no system call touches.
#include "platform/process_wait.h"

#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/signal.h"
#include "platform/timer.h"

namespace vantor {
namespace {

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

Status checkSpecTexts(const ProcessSpec& spec) {
  if (hasNul(spec.program)) return Error("program path contains NUL", ErrorKind::startFailed);
  for (const auto& a : spec.arguments) {
    if (hasNul(a)) return Error("argument contains NUL", ErrorKind::startFailed);
  }
  for (const auto& e : spec.environment) {
    if (hasNul(e)) return Error("environment entry contains NUL", ErrorKind::startFailed);
  }
  return Status();
}

Status passToSink(const OutputSink& sink, std::string_view chunk) {
  if (!sink) return Status();
  SinkWrite w = sink(chunk);
  if (!w.error.ok()) return std::move(w.error);
  if (w.stored != chunk.size()) return Error("short write");
  return Status();
}

void copierStopped(RunState& state, Status err) {
  MutexLock lock(state.mu);
  if (!err.ok() && state.copyError.ok()) state.copyError = std::move(err);
  --state.copiersRunning;
  state.changed.notifyAll();
}

void childExited(RunState& state) {
  MutexLock lock(state.mu);
  state.exited = true;
  state.changed.notifyAll();
}

ChildWait awaitChildAndOutput(RunState& state, const ContextPtr& context, Nanos waitGrace,
                              const std::function<bool()>& hasExited,
                              const std::function<void()>& kill,
                              const std::function<void(bool exited)>& cutOff, Nanos interruptGrace,
                              const std::function<bool()>& interrupt) {
  Signal::Subscription contextLink = context->doneSignal().subscribe([&state] {
    MutexLock lock(state.mu);
    state.contextDone = true;
    state.changed.notifyAll();
  });
  // The graces are measured on the context's clock, which wakes the loop through a timer when
  // the next of them passes.
  Clock& clock = context->clock();
  Timer wake;
  std::optional<MonoTime> wakeAt;

  ChildWait result;
  bool killed = false;
  bool contextSeen = false;
  std::optional<MonoTime> graceEnd;
  // Set once the child has been asked to stop: when it must have exited by.
  std::optional<MonoTime> interruptEnd;
  MutexLock lock(state.mu);
  const auto killDue = [&]() REQUIRES(state.mu) {
    if (!result.stopped || killed) return false;
    return !interruptEnd || (!state.exited && clock.monoNow() >= *interruptEnd);
  };
  for (;;) {
    if (state.contextDone && !contextSeen) {
      contextSeen = true;
      // An exit and the context's end may come to light together (a process resumed after a
      // pause past a deadline); a child that has ended by now ended by itself.
      if (!state.exited) {
        lock.unlock();
        const bool ended = hasExited();
        lock.lock();
        if (ended) state.exited = true;
      }
      result.stopped = !state.exited;
    }
    if (result.stopped && !killed && !interruptEnd && !state.exited &&
        interruptGrace > Nanos::zero() && interrupt) {
      lock.unlock();
      const bool delivered = interrupt();
      lock.lock();
      if (delivered) interruptEnd = clock.monoNow() + interruptGrace;
    }
    if (killDue()) {
      killed = true;
      lock.unlock();
      kill();
      lock.lock();
      continue;
    }
    if (state.exited && state.copiersRunning == 0) break;
    if (!graceEnd && (state.exited || killed)) graceEnd = clock.monoNow() + waitGrace;
    if (graceEnd && clock.monoNow() >= *graceEnd) {
      result.graceExpired = true;
      break;
    }
    std::optional<MonoTime> until = graceEnd;
    if (interruptEnd && !killed && !state.exited && (!until || *interruptEnd < *until)) {
      until = interruptEnd;
    }
    if (until && until != wakeAt) {
      // Armed without the lock: the timer's call takes it, and may run at once.
      wakeAt = until;
      lock.unlock();
      wake = clock.at(*until, [&state] {
        MutexLock timerLock(state.mu);
        state.changed.notifyAll();
      });
      lock.lock();
      continue;
    }
    state.changed.wait(state.mu);
  }
  if (result.graceExpired) {
    const bool exited = state.exited;
    lock.unlock();
    cutOff(exited);
    lock.lock();
    while (!state.exited || state.copiersRunning != 0) state.changed.wait(state.mu);
  }
  lock.unlock();
  wake.reset();
  contextLink.reset();
  return result;
}

Status outputOutcome(const RunState& state, bool graceExpired) {
  MutexLock lock(state.mu);
  if (!state.copyError.ok()) return state.copyError;
  if (graceExpired) return Error("output streams still open after the child ended");
  return Status();
}

}  // namespace vantor
