// Running one iperf3 client test as a child process and judging its outcome.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/result.h"
#include "runner/config.h"

namespace vantor {

// The outcome of one run. Both instants are wall-clock readings without a monotonic part.
struct iperfResult {
  std::string rawJSON;    // iperf3's standard output, unchanged, when it is one valid JSON value
  Instant started;        // right before the child was started (entry, when none was started)
  Instant ended;          // after the outcome was judged and the run's contexts released
  std::string errorText;  // the user's failure message; empty on success
};

// Bytes of output kept for both streams of the child together.
inline constexpr std::size_t kCaptureLimitBytes = 1048576;
// Time a run may take beyond its configured duration.
inline constexpr std::chrono::seconds kIperfExtraTime{20};
// How long the output streams may stay open after the child exited or was killed.
inline constexpr std::chrono::milliseconds kIperfWaitGrace{400};
// Deepest nesting of arrays and objects accepted in iperf3's report; deeper output counts as
// no valid JSON. Real reports nest about six levels. The report file indents every line by its
// depth, so this bound keeps the report within about 20 times the captured output, whatever
// that output is.
inline constexpr int kIperfReportMaxDepth = 16;
// Code points kept by iperfDiagnostic.
inline constexpr std::size_t kDiagnosticRunes = 250;

// What Write returns once the capture limit has been crossed. Never shown to the user.
extern const Error errOutputLimit;

// The captured output of one run, shared by its two writers. (The buffers are not named
// stdout and stderr: those are macros of the C library on some systems.)
struct iperfCapture {
  Mutex mu;
  std::string stdoutBytes GUARDED_BY(mu);  // standard output stored so far
  std::string stderrBytes GUARDED_BY(mu);  // standard error stored so far
  std::size_t total GUARDED_BY(mu) = 0;    // bytes in both buffers; never above kCaptureLimitBytes
  bool exceeded GUARDED_BY(mu) = false;    // set when a write did not fit; never cleared
  // Ends the run's inner context. Called without `mu` held, from either copier, any number of
  // times.
  std::function<void()> cancel;
};

// The sink of one output stream of the child.
struct iperfWriter {
  iperfCapture* capture;  // not owned
  bool isStderr;          // true for the standard-error writer

  // Stores as much of `chunk` as fits under the limit in the capture's buffer for this stream.
  // When the chunk did not fit, or the limit had been crossed before (through either writer),
  // calls the capture's `cancel` and returns the stored count with errOutputLimit. A total of
  // exactly kCaptureLimitBytes fits. Safe to call from both copiers at once.
  SinkWrite Write(std::string_view chunk);
};

// A one-line excerpt of free text from iperf3: control characters (U+0000-U+001F,
// U+007F-U+009F) become spaces, invalid UTF-8 bytes become U+FFFD each, Unicode white space is
// trimmed from both ends, and at most the first 250 code points are kept (the cut may end in a
// space).
std::string iperfDiagnostic(std::string_view text);

// The child's environment: `parent` in order without every entry whose name (the text before
// the first "=", or the whole entry) equals "PROBE_TOKEN" under Unicode simple case folding.
std::vector<std::string> iperfEnvironment(const std::vector<std::string>& parent);

// Runs one iperf3 client test for `config` under `context` and blocks until it has ended and
// its outcome is judged. Validates the parameters (iperfArgs) and looks the program up again
// (findIperf); runs it with iperfEnvironment, no standard input and both output streams
// captured up to kCaptureLimitBytes; kills it when `context` ends, when the duration plus 20
// seconds have passed, or when the output exceeds the limit. A child that has exited by itself
// by the time the limit is seen is not late, however late its exit comes to light (a client
// paused by a debugger or a suspended machine): it is judged by how it ended. Every failure is
// reported in `errorText` with its final user message; both instants are always set.
iperfResult runIperf(const ContextPtr& context, const combinedConfig& config);

}  // namespace vantor
