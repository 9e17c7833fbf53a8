// The parts of the child-process runner that no system call touches.
#include "platform/process_wait.h"

#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/signal.h"

namespace vantor {
namespace {

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

MaybeError checkSpecTexts(const ProcessSpec& spec) {
  if (hasNul(spec.program)) return Error("program path contains NUL", ErrorKind::startFailed);
  for (const auto& a : spec.arguments) {
    if (hasNul(a)) return Error("argument contains NUL", ErrorKind::startFailed);
  }
  for (const auto& e : spec.environment) {
    if (hasNul(e)) return Error("environment entry contains NUL", ErrorKind::startFailed);
  }
  return std::nullopt;
}

MaybeError passToSink(const OutputSink& sink, std::string_view chunk) {
  if (!sink) return std::nullopt;
  SinkWrite w = sink(chunk);
  if (w.error) return std::move(w.error);
  if (w.stored != chunk.size()) return Error("short write");
  return std::nullopt;
}

void copierStopped(RunState& state, MaybeError err) {
  std::lock_guard lock(state.mu);
  if (err && !state.copyError) state.copyError = std::move(err);
  --state.copiersRunning;
  state.changed.notify_all();
}

void childExited(RunState& state) {
  std::lock_guard lock(state.mu);
  state.exited = true;
  state.changed.notify_all();
}

bool awaitChildAndOutput(RunState& state, const ContextPtr& context, Nanos waitGrace,
                         const std::function<void()>& kill,
                         const std::function<void(bool exited)>& cutOff) {
  Signal::Subscription contextLink = context->doneSignal().subscribe([&state] {
    std::lock_guard lock(state.mu);
    state.contextDone = true;
    state.changed.notify_all();
  });

  bool killed = false;
  bool graceExpired = false;
  std::optional<MonoTime> graceEnd;
  std::unique_lock lock(state.mu);
  for (;;) {
    if (state.contextDone && !killed) {
      killed = true;
      lock.unlock();
      kill();
      lock.lock();
      continue;
    }
    if (state.exited && state.copiersRunning == 0) break;
    if (!graceEnd && (state.exited || killed)) graceEnd = monoNow() + waitGrace;
    if (!graceEnd) {
      state.changed.wait(lock);
      continue;
    }
    if (state.changed.wait_until(lock, *graceEnd) == std::cv_status::timeout &&
        !(state.contextDone && !killed) && !(state.exited && state.copiersRunning == 0)) {
      graceExpired = true;
      break;
    }
  }
  if (graceExpired) {
    const bool exited = state.exited;
    lock.unlock();
    cutOff(exited);
    lock.lock();
    state.changed.wait(lock, [&] { return state.exited && state.copiersRunning == 0; });
  }
  lock.unlock();
  contextLink.reset();
  return graceExpired;
}

MaybeError outputOutcome(const RunState& state, bool graceExpired) {
  if (state.copyError) return state.copyError;
  if (graceExpired) return Error("output streams still open after the child ended");
  return std::nullopt;
}

}  // namespace vantor
