// The sweep's driver: key, interrupt, the client runs, the search, the verdict and the page.
#include "sweep.h"

#include <algorithm>
#include <cstdio>

#include "chart.h"
#include "cli/combined.h"
#include "cli/key_input.h"
#include "cli/run.h"
#include "platform/context.h"
#include "platform/env.h"
#include "platform/exec_lookup.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "platform/wipe.h"
#include "report/analysis.h"
#include "report/float_text.h"
#include "report/report_file.h"
#include "report/text.h"
#include "runner/iperf_args.h"

namespace vantor::sweep {
namespace {

using namespace std::chrono_literals;

// What a client run takes besides its test length: the probe handshake, the 3 s idle
// baseline, the iperf3 start and the drain of the last echoes.
constexpr int kRunOverheadSeconds = 6;
// A client run that has not ended this long after its test length is stopped: its own limits
// (5 s handshake, 3 s baseline, iperf3 limited to its length plus 20 s, 2 s drain) end it well
// before.
constexpr auto kRunSlack = 60s;
// How long an interrupted client run has to save its report before it is killed.
constexpr auto kInterruptGrace = 15s;
// The most of a client run's output kept for its messages.
constexpr std::size_t kOutputKeptBytes = 256 * 1024;

// Formats as printf does, so arguments must match the pattern exactly and a std::string cannot be
// passed.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  // A longer result is cut at 511 bytes, possibly inside a UTF-8 character. Keep this for short
  // pieces; paths and messages are joined as strings.
  char text[512];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// Flushes each time, so that the line announcing a run is passed on before the long wait for that
// run.
void print(std::ostream& sink, const std::string& text) { sink << text << std::flush; }

std::string rateText(double mbps) { return shortestGText(mbps) + " Mbps"; }

std::string routeWords(const std::string& role) {
  return role == "japan-mac" ? "日本 Vantor → 日本 Mac（下载）" : "重庆 → 日本 Vantor（上传）";
}

// For example 45 gives "45 秒", 120 gives "2 分钟" and 136 gives "2 分 16 秒".
std::string durationWords(int seconds) {
  if (seconds < 60) return format("%d 秒", seconds);
  if (seconds % 60 == 0) return format("%d 分钟", seconds / 60);
  return format("%d 分 %d 秒", seconds / 60, seconds % 60);
}

// Columns on a terminal: two for a CJK character (three bytes in UTF-8), one for ASCII.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++width;
    } else if (c >= 0xE0 && c < 0xF0) {
      // Only lead bytes add columns; continuation bytes (0x80 to 0xBF) match no branch. "丢包 %" has
      // 8 bytes and counts 2 + 2 + 1 + 1 = 6 columns.
      width += 2;
    } else if (c >= 0xC0) {
      ++width;
    }
  }
  return width;
}

// Text already wider than the column is returned whole, so it pushes the rest of its line to the
// right instead of being cut.
std::string padLeft(const std::string& text, std::size_t width) {
  const std::size_t w = displayWidth(text);
  return w >= width ? text : std::string(width - w, ' ') + text;
}

// Call it only for a step that has a reading and was judged bad: the last return takes loss as the
// reason without checking it.
std::string badWords(const SweepStep& s) {
  const StepReading& r = *s.reading;
  const std::string delay = format("+%.0f ms", r.addedDelayMs);
  const std::string loss = format("%.1f %%", r.lossPercent.value_or(0));
  if (s.delayBad && s.lossBad) return "排队明显（" + delay + "），丢包 " + loss;
  if (s.delayBad) return "排队明显（" + delay + "）";
  return "丢包明显（" + loss + "）";
}

// Needs a reading and its judgement, so judgeStep has to run first. A received rate or loss that
// the report lacks is printed as "未知".
std::string readingLine(const SweepStep& s) {
  const StepReading& r = *s.reading;
  const std::string received = r.receivedMbps ? format("%.2f Mbps", *r.receivedMbps) : "未知";
  const std::string loss = r.lossPercent ? format("%.2f %%", *r.lossPercent) : "未知";
  return rateText(s.mbps) + "：收到 " + received + "，丢包 " + loss + "，增加延迟 " +
         report::numberText("%+.1f", r.addedDelayMs) + " ms" + "，等级 " + r.grade + "，" +
         (s.bad() ? "过载" : "正常") + "。\n";
}

// The captured output of one stream of a client run, kept up to kOutputKeptBytes.
class Capture {
 public:
  // The returned function holds a pointer to this object, so the Capture must outlive the process
  // that writes to it.
  OutputSink sink() {
    return [this](std::string_view chunk) {
      MutexLock lock(mu_);
      // Keeps the beginning of the stream. The inner min stops the unsigned subtraction from
      // wrapping; once the text is full, the chunk's share is 0 bytes.
      text_.append(chunk.substr(0, kOutputKeptBytes - std::min(kOutputKeptBytes, text_.size())));
      // Reports the whole chunk as taken even when part of it was dropped, so that the full buffer
      // does not look like a short write.
      return SinkWrite{chunk.size(), Status()};
    };
  }
  std::string text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// The last line of `text` that is not blank, trimmed.
std::string lastLine(std::string_view text) {
  // Trimming first removes trailing newlines, so the last '\n' left is the one before the last
  // line with text. Blank input gives an empty string.
  text = trimSpace(text);
  const std::size_t cut = text.rfind('\n');
  return std::string(trimSpace(cut == std::string_view::npos ? text : text.substr(cut + 1)));
}

// The environment of a client run: this process's, with PROBE_TOKEN holding the key and no
// other entry of that name (whatever its letter case, which Windows ignores).
std::vector<std::string> childEnvironment(const SecretBytes& key) {
  std::vector<std::string> env;
  for (auto& entry : environmentList()) {
    // An entry without '=' counts as a name in full. The view points into the entry, so it must
    // not be used after the wipe or the move below.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (equalFold(name, kProbeTokenVariable)) {
      secureWipe(entry);
      continue;
    }
    env.push_back(std::move(entry));
  }
  std::string token = std::string(kProbeTokenVariable) + "=";
  // Reserves the final size before the key is added; otherwise the append could move the string to
  // a new buffer and leave key bytes in the freed one.
  token.reserve(token.size() + key.size());
  token.append(reinterpret_cast<const char*>(key.data()), key.size());
  env.push_back(std::move(token));
  return env;
}

struct ClientRun {
  Status error;  // the runner's outcome: nothing for status 0
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs one client to its end and gathers its outcome and both streams. It judges nothing itself:
// the caller checks the sweep's context first and then asks runFailure.
ClientRun runClient(const ContextPtr& sweepCtx, const std::string& program,
                    std::vector<std::string> arguments, const SecretBytes& key,
                    std::int64_t durationSeconds) {
  // Derived from the sweep's context, so an interrupt ends the run as well as the time limit does.
  // A 30 s test is stopped after 90 s.
  const ContextPtr ctx =
      Context::withTimeout(sweepCtx, std::chrono::seconds(durationSeconds) + kRunSlack);
  Capture out;
  Capture err;
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.environment = childEnvironment(key);
  spec.stdoutSink = out.sink();
  spec.stderrSink = err.sink();
  spec.interruptGrace = kInterruptGrace;
  ClientRun run;
  run.error = runProcess(ctx, spec);
  // These strings include the copy of the key made for the child, which is of no use once the
  // process has ended.
  for (auto& entry : spec.environment) secureWipe(entry);
  // Counts as a timeout only while the sweep itself goes on, so an interrupt is not reported as a
  // client that hung.
  run.timedOut = ctx->deadlineExceeded() && !sweepCtx->done();
  run.out = out.text();
  run.err = err.text();
  return run;
}

// Why a client run that ended by itself gives no reading, or nothing when it does.
std::optional<std::string> runFailure(const ClientRun& run, std::int64_t durationSeconds) {
  // Checked before the error, so that a run stopped at its limit gets this message and not one
  // about how it was stopped.
  if (run.timedOut) {
    return format(
        "vantor-probe 在 %lld 秒内没有结束，已停止。",
        static_cast<long long>(durationSeconds + std::chrono::seconds(kRunSlack).count()));
  }
  if (!run.error.ok()) {
    // A client that never started has written nothing, so the runner's own message is used.
    if (run.error.error().kind == ErrorKind::startFailed) {
      return "无法启动 vantor-probe：" + run.error.error().message;
    }
    // The client's last line on stderr serves as its explanation; the runner's error stands in
    // when there is none.
    const std::string said = lastLine(run.err);
    return said.empty() ? "vantor-probe 异常结束（" + run.error.error().message + "）。" : said;
  }
  // Without the probe session the run measured iperf3 alone: a wrong key or a server that does
  // not answer, and no RTT to judge.
  const std::size_t at = run.out.find(kProbeUnavailable);
  // Fails the run even though the client ended with status 0. The reason shown is what follows the
  // marker up to the end of that line, or of the output if no newline comes.
  if (at != std::string::npos) {
    const std::size_t end = run.out.find('\n', at);
    return "探针服务器没有应答，测速中止： " +
           std::string(trimSpace(std::string_view(run.out).substr(
               at + std::string_view(kProbeUnavailable).size(),
               end == std::string::npos ? std::string::npos
                                        : end - at - std::string_view(kProbeUnavailable).size())));
  }
  return std::nullopt;
}

// The key is not among the arguments, because command lines can be seen in process listings;
// childEnvironment passes it on instead.
std::vector<std::string> clientArguments(const SweepOptions& o, const std::string& iperfPath,
                                         double mbps, const std::string& reportPath) {
  return {"--role",       o.role,
          "--host",       o.host,
          "--mbps",       shortestGText(mbps),
          "--duration",   std::to_string(o.duration),
          "--iperf-path", iperfPath,
          "--iperf-port", std::to_string(o.iperfPort),
          "--probe-port", std::to_string(o.probePort),
          "--output",     reportPath};
}

// A path given by the user is the only one tried: if it fails, the search does not fall back to
// the folder of this program.
Result<std::string> findClient(const std::string& probePath) {
  if (!probePath.empty()) {
    auto found = findExecutable(probePath);
    if (!found) return Error("找不到 vantor-probe：" + probePath);
    return found;
  }
  auto self = currentExecutable();
  if (self) {
    auto found = findExecutable(joinPath({parentDirectory(*self), "vantor-probe"}));
    if (found) return found;
  }
  return Error("在本程序所在的文件夹里找不到 vantor-probe，请用 --probe-path 指定。");
}

// Settles the client, iperf3 and the folder before asking for the key, so a missing one costs the
// user no typing. Each round then takes a rate from the search, runs the client, reads the report
// it saved, judges it and records the outcome, which decides the next rate. The first failure ends
// the loop, yet the verdict, table and picture are still produced. The result is 0 only when the
// search finished and the picture was saved.
int runSweep(const SweepOptions& o, InputFile in, std::ostream& out, std::ostream& err) {
  auto client = findClient(o.probePath);
  if (!client) {
    print(err, client.error().message + "\n");
    return 1;
  }
  auto iperf = findIperf(o.iperfPath);
  if (!iperf) {
    print(err, iperf.error().message + "\n");
    return 1;
  }
  std::string folder = o.output;
  if (folder.empty()) {
    const auto home = homeDirectory();
    if (!home) {
      print(err, std::string(kNoDownloadsFolderMessage) + "\n");
      return 1;
    }
    folder = joinPath({*home, "Downloads"});
  }

  const SearchRange range{o.minMbps, o.maxMbps, o.resolutionMbps};
  const int most = maxRuns(range);
  const int perRun = static_cast<int>(o.duration) + kRunOverheadSeconds;
  print(out, routeWords(o.role) + "：码率扫描 " + shortestGText(o.minMbps) + "–" +
                 rateText(o.maxMbps) + "，分辨率 " + rateText(o.resolutionMbps) + "，每次 " +
                 format("%lld 秒。\n", static_cast<long long>(o.duration)));
  // An upper bound: 1 to 25 Mbps at 0.5 needs at most 11 runs, so tests of 30 s give 11 * 36 = 396
  // s, shown as "6 分 36 秒".
  print(out, format("最多 %d 次测速，最长约 ", most) + durationWords(most * perRun) + "（每次约 " +
                 durationWords(perRun) + "）。\n");
  print(out, "过载的判定：负载下 RTT 中位数比空载多 " + shortestGText(o.delayLimitMs) +
                 " ms 或更多，或 iperf3 丢包超过 " + shortestGText(o.lossLimitPercent) + " %。\n");
  print(out, "报告文件夹： " + folder + "\n");

  auto keyRead = readProbeKey(in, err, o.tokenStdin);
  if (!keyRead) {
    print(err, keyRead.error().message + "\n");
    return 1;
  }
  SecretBytes key = std::move(keyRead.value());
  RunScope scope(key);
  const ContextPtr& ctx = scope.arm();

  SweepOutcome outcome;
  KneeSearch search(range);
  for (int order = 1; auto rate = search.nextRate(); ++order) {
    SweepStep step;
    step.mbps = *rate;
    step.reportPath = joinPath({folder, reportFileName(o.role, *rate)});
    print(out, format("第 %d 次（最多 %d 次）：", order, most) + rateText(*rate) + "……\n");
    const ClientRun run = runClient(
        ctx, *client, clientArguments(o, *iperf, *rate, step.reportPath), key, o.duration);
    // Comes before runFailure, since an interrupted client would otherwise be reported as a failed
    // one. The step is kept without a reading, so the table lists it as "未完成".
    if (ctx->done()) {
      outcome.steps.push_back(step);
      outcome.stopReason = "已按 Ctrl+C 中断";
      const std::string said = lastLine(run.err);
      if (!said.empty()) print(err, said + "\n");
      break;
    }
    if (auto failure = runFailure(run, o.duration)) {
      outcome.steps.push_back(step);
      outcome.stopReason = *failure;
      print(err, *failure + "\n");
      break;
    }
    // The figures come from the saved report; the console output serves only to detect failures.
    auto reading = readStepFile(step.reportPath);
    if (!reading) {
      outcome.steps.push_back(step);
      outcome.stopReason = reading.error().message;
      print(err, reading.error().message + "\n");
      break;
    }
    step.reading = std::move(reading.value());
    // Must precede the next two calls: the printed line and the search both use bad(), which rests
    // on the flags set here.
    judgeStep(o, step);
    print(out, "  " + readingLine(step));
    search.record(step.mbps, step.bad());
    // Comes last because it moves the step away.
    outcome.steps.push_back(std::move(step));
  }
  // Every early exit from the loop sets a reason, so an empty one means that the search ran out of
  // rates.
  outcome.completed = outcome.stopReason.empty();

  print(out, "\n" + verdictText(outcome, range) + "\n\n" + stepTable(outcome));
  const std::string page = joinPath({folder, sweepPageName(o)});
  if (auto failed = writeNewFile(page, renderSweepSvg(outcome, o), 0644); !failed.ok()) {
    print(err, "无法保存扫描图： " + failed.error().message + "\n");
    return 1;
  }
  print(out, "扫描图已保存： " + page + "\n");
  return outcome.completed ? 0 : 1;
}

}  // namespace

// Without a reading the flags stay as they are. The limits come from the options, so the same
// reading can be judged differently in another sweep.
void judgeStep(const SweepOptions& options, SweepStep& step) {
  if (!step.reading) return;
  const report::LoadJudgement j =
      report::judgeFigures(step.reading->addedDelayMs, step.reading->lossPercent,
                           {options.delayLimitMs, options.lossLimitPercent});
  step.delayBad = j.delayOver;
  step.lossBad = j.lossOver;
}

std::string verdictText(const SweepOutcome& outcome, const SearchRange& range) {
  const SweepStep* good = nullptr;
  const SweepStep* bad = nullptr;
  // Looks for the lowest bad and the highest good rate, whatever the order of the runs; steps
  // without a reading say nothing about the path.
  for (const auto& s : outcome.steps) {
    if (!s.reading) continue;
    if (s.bad()) {
      if (!bad || s.mbps < bad->mbps) bad = &s;
    } else if (!good || s.mbps > good->mbps) {
      good = &s;
    }
  }
  // Built without a closing full stop, because it can also be embedded in the sentence about an
  // unfinished sweep.
  std::string known;
  if (good) known = "在 " + rateText(good->mbps) + " 以下 RTT 基本不变";
  if (bad) {
    if (!known.empty()) {
      // With 7 good and 7.5 bad at +83 ms this gives "在 7 Mbps 以下 RTT 基本不变；7.5 Mbps 起排队明显（+83
      // ms）".
      known += "；" + rateText(bad->mbps) + " 起" + badWords(*bad);
    } else if (outcome.completed) {
      // A finished sweep without a good rate means that the lowest rung was bad, so the knee is
      // known only to lie below the range.
      known = "在最低的 " + rateText(bad->mbps) + " 已" + badWords(*bad) + "：拐点低于 " +
              rateText(range.minMbps);
    } else {
      known = rateText(bad->mbps) + " 已" + badWords(*bad);
    }
  } else if (good && outcome.completed) {
    known += "，直到最高的 " + rateText(range.maxMbps) + " 也没有出现拐点";
  }
  // Not empty here: the ladder has at least one rung, and a finished sweep has read it.
  if (outcome.completed) return known + "。";
  std::string text = "扫描未完成：" + outcome.stopReason;
  // Some reasons already end in a full stop, such as the timeout message, and others do not, such
  // as the one for Ctrl+C.
  if (!text.ends_with("。")) text += "。";
  return text + (known.empty() ? "还没有完成的测速。" : "目前所知：" + known + "。");
}

std::string stepTable(const SweepOutcome& outcome) {
  static const struct {
    const char* title;
    std::size_t width;
  } kColumns[] = {{"码率 Mbps", 9},    {"收到 Mbps", 9}, {"丢包 %", 6},
                  {"增加延迟 ms", 11}, {"等级", 4},      {"判定", 6}};
  std::string table;
  for (const auto& c : kColumns) table += "  " + padLeft(c.title, c.width);
  table += "  报告\n";
  std::vector<const SweepStep*> sorted;
  for (const auto& s : outcome.steps) sorted.push_back(&s);
  // Sorts pointers, so the outcome keeps its run order; a stable sort leaves steps of equal rate
  // in the order they were run.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SweepStep* a, const SweepStep* b) { return a->mbps < b->mbps; });
  for (const SweepStep* s : sorted) {
    // The cells follow the order of kColumns. These defaults remain for a step without a reading,
    // and "-" also marks a single missing figure.
    std::string cells[6] = {shortestGText(s->mbps), "-", "-", "-", "-", "未完成"};
    if (s->reading) {
      const StepReading& r = *s->reading;
      if (r.receivedMbps) cells[1] = format("%.2f", *r.receivedMbps);
      if (r.lossPercent) cells[2] = format("%.2f", *r.lossPercent);
      cells[3] = report::numberText("%+.1f", r.addedDelayMs);
      cells[4] = r.grade;
      cells[5] = s->bad() ? "过载" : "正常";
    }
    for (std::size_t i = 0; i < 6; ++i) table += "  " + padLeft(cells[i], kColumns[i].width);
    // Accepts both kinds of separator and shows only the file name; a path without one is printed
    // whole.
    const std::size_t slash = s->reportPath.find_last_of("/\\");
    table += "  " + (slash == std::string::npos ? s->reportPath : s->reportPath.substr(slash + 1));
    table += "\n";
  }
  return table;
}

int runSweepTool(const std::vector<std::string>& args, InputFile in, std::ostream& out,
                 std::ostream& err) {
  const SweepCommandLine line = readSweepCommandLine(args, out, err);
  // A status here means that the command line already settled the outcome, so no sweep starts.
  if (line.exitStatus) return *line.exitStatus;
  return runSweep(line.options, in, out, err);
}

}  // namespace vantor::sweep
