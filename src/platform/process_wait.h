// What the child-process runners of every system share: the state their threads meet in, the
// hand-over of output to a sink, and the wait for the child and its output streams.
// Internal to platform; included only by process_*.cpp.
#pragma once

#include <functional>
#include <string_view>

#include "platform/context.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace vantor {

// What the waiting thread, the exit watcher and the two copiers share.
struct RunState {
  mutable Mutex mu;
  CondVar changed;  // notified whenever a field below changes
  bool exited GUARDED_BY(mu) = false;
  bool contextDone GUARDED_BY(mu) = false;
  int copiersRunning GUARDED_BY(mu) = 2;  // both copiers run from the start
  Status copyError GUARDED_BY(mu);        // the first error of a copier
};

// An error of kind `startFailed` when the program, an argument or an environment entry holds a
// NUL byte, which no system can pass to a child.
Status checkSpecTexts(const ProcessSpec& spec);

// Hands `chunk` to `sink`; nothing happens without a sink. Returns the error that stops the
// copier: the sink's own, or "short write" when the sink kept less than the whole chunk.
Status passToSink(const OutputSink& sink, std::string_view chunk);

// Records, under the state's lock, that a copier has stopped with `err` (the first error of
// either copier is kept) and wakes the waiting thread.
void copierStopped(RunState& state, Status err);

// Records, under the state's lock, that the child has exited, and wakes the waiting thread.
void childExited(RunState& state);

// What awaitChildAndOutput saw.
struct ChildWait {
  bool graceExpired = false;  // the output's grace ran out before both copiers stopped
  bool stopped = false;       // the child was asked to stop or killed because the context ended
};

// Waits until the child has exited and both copiers have stopped. When `context` ends first,
// asks `hasExited` (without the lock held) whether the child has ended all the same, its exit
// not seen yet (this process may have been paused past a deadline): such a child is left to be
// judged by how it ended. Otherwise calls `kill` once (without the lock held); with
// `interruptGrace` above zero it first calls `interrupt` (without the lock held) and, when that
// returns true (delivered), calls `kill` only if the child has not exited `interruptGrace`
// later. Once the child has exited or been killed, the copiers get `waitGrace` more; when that
// runs out first, calls `cutOff(exited)` (without the lock held), which must make the copiers
// stop (and kill the child when it has not exited), and waits for both to be over. Both graces
// are measured on the context's clock.
ChildWait awaitChildAndOutput(RunState& state, const ContextPtr& context, Nanos waitGrace,
                              const std::function<bool()>& hasExited,
                              const std::function<void()>& kill,
                              const std::function<void(bool exited)>& cutOff,
                              Nanos interruptGrace = Nanos::zero(),
                              const std::function<bool()>& interrupt = {});

// The outcome of the output once the child has ended with status 0: the first copier error,
// else "output streams still open after the child ended" when the grace ran out, else nothing.
Status outputOutcome(const RunState& state, bool graceExpired);

}  // namespace vantor
