// Child processes: start a program with an explicit environment, copy its two output streams
// into sinks, and tie its life to a cancellation context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/result.h"

namespace vantor {

// What a sink did with one chunk: how many of its bytes it kept, and the error that makes the
// copier stop reading (none to go on).
struct SinkWrite {
  std::size_t stored = 0;
  Status error;
};

// Receives the chunks of one output stream in order. Called on that stream's copier thread;
// the two streams' sinks may run at the same moment.
using OutputSink = std::function<SinkWrite(std::string_view chunk)>;

// How to run one child.
struct ProcessSpec {
  // The program file, used as given: no search on PATH. It is also the child's argv[0].
  std::string program;
  // The arguments after the program name, each passed as one argument.
  std::vector<std::string> arguments;
  // The child's complete environment, "NAME=value" entries in order.
  std::vector<std::string> environment;
  // Where the child's standard output and standard error go; an empty sink drops its stream.
  OutputSink stdoutSink;
  OutputSink stderrSink;
  // How long the output streams may stay open once the child has exited or been killed.
  Nanos waitGrace = std::chrono::milliseconds(400);
  // When above zero, an ended context first asks the child to stop the way the user's
  // interrupt key would (SIGINT to its process group on POSIX, Ctrl+Break to its process group
  // on Windows when this process has a console to share with it), so that it can wind down and
  // save its work; the group is killed only when the child has not exited this long after, or
  // at once when the request cannot be delivered.
  Nanos interruptGrace{0};
};

// Runs `spec.program` and blocks until it has ended and both output streams are done.
//
// The child gets the null device as standard input, one pipe per output stream, the parent's
// working directory, default signal dispositions with nothing blocked, a process group of its
// own, and no other descriptor of this process. It does not outlive this process: on Linux it
// is killed when the calling thread ends (which happens before the child is reaped only when
// the process dies), on Windows when the process's handle to its job closes; macOS offers
// nothing of the kind. Each output pipe is drained by its own copier
// thread that hands every chunk to its sink; a copier stops at the first error its sink returns
// (or at a short count) and closes its pipe.
//
// When `context` ends while the child runs, the child's whole process group is killed at once
// (after `interruptGrace`, when that is set and the interrupt could be delivered). Both graces
// pass on the context's clock.
// Once the child has exited or been killed, the output streams get `waitGrace` more to reach
// their end (a grandchild may hold them open); then the group is killed again and the pipes
// are closed, unread output being lost. Before returning, the group is killed once more, so no
// process of the group outlives the call, and the child is reaped.
//
// Returns nothing when the child was started, exited with status 0 and its output was copied
// to the end. Otherwise the first of: a failure to create the process (kind `startFailed`; its
// text is the system's), a context that had ended before the start (the context's error), a
// non-zero exit status ("exit status N") or death by a signal ("signal N"), the first error a
// sink returned, a pipe failure, or output streams still open when the grace ran out.
//
// A child that has exited by the time the context's end is seen is neither interrupted nor
// killed, however late its exit comes to light (this process may have been paused past a
// deadline), and its outcome is its own. `*stopped`, when given, tells whether the child was
// interrupted or killed because the context ended.
Status runProcess(const ContextPtr& context, const ProcessSpec& spec, bool* stopped = nullptr);

}  // namespace vantor
