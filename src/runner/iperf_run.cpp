// Running one iperf3 client test and reducing it to an iperfResult.
#include "runner/iperf_run.h"

#include <optional>
#include <utility>

#include "json/json.h"
#include "platform/env.h"
#include "platform/unicode.h"
#include "runner/iperf_args.h"

namespace vantor {

// Turns a configuration into one child process and reduces what the child left behind to a message
// and the raw report. While the child runs, one writer for each stream appends to a shared,
// mutex-guarded capture, and a write that does not fit cancels the inner context, which ends the
// run. Once the process call returns, the buffers are copied out under the lock and judged by a
// fixed sequence of checks. Bad parameters or a missing program end the call before a process
// exists, yet leave through the same closing step.
const Error errOutputLimit("iperf3 output limit exceeded");

namespace {

constexpr const char* kOutputTooLarge = "iperf3 输出超过 1 MB，测试已停止。";
constexpr const char* kTimedOut = "iperf3 测试超时，请检查服务器和 TCP/UDP 测试端口。";
constexpr const char* kCancelled = "测试已取消，iperf3 已停止。";
constexpr const char* kCannotStart =
    "无法启动 iperf3，请检查程序是否与本机系统兼容，以及是否具有执行权限。";
constexpr const char* kNoReport = "iperf3 未返回有效的 JSON 测试报告。";
constexpr const char* kServerBusy = "日本测试服务器正忙，请等待另一端测试结束后再试。";
constexpr const char* kReportedError = "iperf3 测试失败：";
constexpr const char* kRunFailed = "iperf3 测试失败，请检查网络和 iperf3 服务。";
constexpr const char* kNoEnd = "iperf3 报告缺少结束统计，测试未完成。";

// `message`, then one space and the excerpt of `detail` when that excerpt is not empty.
std::string withDiagnostic(const char* message, std::string_view detail) {
  std::string text = message;
  const std::string excerpt = iperfDiagnostic(detail);
  if (!excerpt.empty()) text += " " + excerpt;
  return text;
}

// What the run left behind, judged once the child has ended.
struct RunOutcome {
  bool exceeded;
  bool deadlinePassed;
  bool callerEnded;
  const Status& runError;
  bool validJson;  // the standard output is one valid JSON value
  std::string_view out;
  std::string_view err;
};

// The first check that matches decides, so an end imposed from this side outranks whatever the
// output says: a cancelled run with a complete report is still reported as cancelled. An empty
// return value means success.
std::string classify(const RunOutcome& run) {
  if (run.exceeded) return kOutputTooLarge;
  if (run.deadlinePassed) return kTimedOut;
  if (run.callerEnded) return kCancelled;
  if (!run.runError.ok() && run.runError.error().kind == ErrorKind::startFailed)
    return kCannotStart;

  // Valid JSON that is not an object, such as null or an array, yields no members and gets the
  // same message as garbage.
  const auto members = run.validJson ? json::objectMembers(run.out) : std::nullopt;
  if (!members) return withDiagnostic(kNoReport, run.err);
  std::string reportedError;
  if (const auto raw = json::lastMember(*members, "error")) {
    // An error member that is null or an object does not decode to a string and counts as no
    // error.
    reportedError = json::decodeString(*raw).value_or("");
  }
  // Must come before the general error check, which would also match this non-empty text.
  if (toLower(reportedError).find("server is busy") != std::string::npos) return kServerBusy;
  if (!reportedError.empty()) return kReportedError + iperfDiagnostic(reportedError);
  if (!run.runError.ok()) return withDiagnostic(kRunFailed, run.err);

  const auto end = json::lastMember(*members, "end");
  const auto endMembers = end ? json::objectMembers(*end) : std::nullopt;
  if (!endMembers || endMembers->empty()) return kNoEnd;
  return std::string();
}

}  // namespace

SinkWrite iperfWriter::Write(std::string_view chunk) {
  std::size_t stored = chunk.size();
  bool exceeded = false;
  {
    MutexLock lock(capture->mu);
    // Cannot wrap, because total never passes the limit. With 1048570 bytes stored, room is 6 and
    // a 10-byte chunk is cut to 6.
    const std::size_t room = kCaptureLimitBytes - capture->total;
    if (chunk.size() > room) {
      capture->exceeded = true;
      stored = room;
    }
    (isStderr ? capture->stderrBytes : capture->stdoutBytes).append(chunk.substr(0, stored));
    capture->total += stored;
    // Taken from the capture and not from this chunk's size, so that even an empty chunk is
    // refused after an earlier overflow.
    exceeded = capture->exceeded;
  }
  if (exceeded) {
    if (capture->cancel) capture->cancel();
    return SinkWrite{stored, errOutputLimit};
  }
  return SinkWrite{stored, Status()};
}

std::string iperfDiagnostic(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = decodeRune(text, pos);
    pos += r.width;
    char32_t cp = r.valid ? r.cp : kReplacementChar;
    // Done before trimming, so that control characters at either end disappear as well.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) cp = U' ';
    appendUtf8(cleaned, cp);
  }
  const std::string_view trimmed = trimSpace(cleaned);
  std::size_t end = 0;
  for (std::size_t runes = 0; end < trimmed.size() && runes < kDiagnosticRunes; ++runes) {
    // Steps by whole code points, so the cut never splits one: 260 three-byte characters end at
    // byte 750.
    end += decodeRune(trimmed, end).width;
  }
  return std::string(trimmed.substr(0, end));
}

std::vector<std::string> iperfEnvironment(const std::vector<std::string>& parent) {
  std::vector<std::string> env;
  env.reserve(parent.size());
  for (const auto& entry : parent) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!equalFold(name, "PROBE_TOKEN")) env.push_back(entry);
  }
  return env;
}

iperfResult runIperf(const ContextPtr& context, const combinedConfig& config) {
  iperfResult result;
  result.started = now().wallOnly();
  ContextPtr timeLimit;
  ContextPtr inner;
  // Each return passes through here once, since the result is moved out. The inner context is
  // released before its parent.
  auto finish = [&]() {
    if (inner) inner->cancel();
    inner.reset();
    if (timeLimit) timeLimit->cancel();
    timeLimit.reset();
    result.ended = now().wallOnly();
    return std::move(result);
  };

  auto args = iperfArgs(config);
  if (!args) {
    result.errorText = args.error().message;
    return finish();
  }
  auto program = findIperf(config.iperfPath);
  if (!program) {
    result.errorText = program.error().message;
    return finish();
  }

  timeLimit =
      Context::withTimeout(context, std::chrono::seconds(config.durationSeconds) + kIperfExtraTime);
  // An overflow cancels only this context, so timeLimit still tells whether the deadline itself
  // passed.
  inner = Context::withCancel(timeLimit);

  iperfCapture capture;
  capture.cancel = [inner] { inner->cancel(); };
  iperfWriter outWriter{&capture, false};
  iperfWriter errWriter{&capture, true};
  ProcessSpec spec;
  spec.program = std::move(program).value();
  spec.arguments = std::move(args).value();
  spec.environment = iperfEnvironment(environmentList());
  spec.stdoutSink = [&outWriter](std::string_view chunk) { return outWriter.Write(chunk); };
  spec.stderrSink = [&errWriter](std::string_view chunk) { return errWriter.Write(chunk); };
  spec.waitGrace = kIperfWaitGrace;

  // Replaces the entry instant, leaving validation and program lookup out of the measured run.
  result.started = now().wallOnly();
  bool stopped = false;
  const Status runError = runProcess(inner, spec, &stopped);

  std::string out;
  std::string err;
  bool exceeded;
  {
    MutexLock lock(capture.mu);
    out = capture.stdoutBytes;
    err = capture.stderrBytes;
    exceeded = capture.exceeded;
  }
  const bool validJson = json::isValid(out, kIperfReportMaxDepth);
  // Kept whatever the verdict is, so a failed run can still carry its report.
  if (validJson) result.rawJSON = out;
  // A child that had ended by itself when the time limit was seen did not run late, however
  // late its end came to light; it is judged by how it ended.
  const bool timedOut = stopped && timeLimit->deadlineExceeded();
  result.errorText =
      classify(RunOutcome{exceeded, timedOut, context->done(), runError, validJson, out, err});
  // The cancel action holds the inner context; drop it before the contexts are released.
  capture.cancel = nullptr;
  return finish();
}

}  // namespace vantor
