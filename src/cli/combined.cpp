// The timeline of one measurement run.
#include "cli/combined.h"

#include <memory>
#include <optional>

#include "cli/quote.h"
#include "platform/signal.h"
#include "platform/thread.h"
#include "probe/session.h"
#include "runner/iperf_run.h"

namespace vantor {
namespace {

void writeLine(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  out.clear();  // a failed console write must not silence the lines after it
}

// Prints the elapsed time since `loadStart` every kProgressInterval until `ctx` ends, then
// raises `done`.
void runProgressPrinter(const ContextPtr& ctx, Signal& done, std::ostream& out,
                        const Instant& loadStart) {
  Clock& clock = ctx->clock();
  MonoTime next = clock.monoNow() + kProgressInterval;
  while (!ctx->waitUntil(next)) {
    const double elapsed = toSeconds(since(loadStart, now()));
    writeLine(out, formatText("测速进行中：已运行约 %.0f 秒。\n", elapsed));
    next += kProgressInterval;
    // A late wake-up skips the ticks it missed instead of printing them in a burst.
    const MonoTime current = clock.monoNow();
    while (next <= current) next += kProgressInterval;
  }
  done.raise();
}

void takeIdle(ProbeBundle& bundle, phaseSnapshot snap) {
  bundle.IdleRTT = snap.summary;
  bundle.IdleRTTSamples = std::move(snap.samples);
  bundle.IdleProbe = std::move(snap.metadata);
}

}  // namespace

void rebaseSamples(std::vector<RTTSample>& samples, const Instant& loadStart,
                   const Instant& iperfStarted) {
  // The load start minus the iperf3 start: negative when iperf3 started after the load.
  const double seconds = toSeconds(wallDifference(iperfStarted, loadStart));
  for (RTTSample& s : samples) {
    s.TimeSeconds += seconds;
    if (s.TimeSeconds < 0) s.TimeSeconds = 0;
  }
}

ProbeBundle performCombined(const ContextPtr& ctx, const std::string& role, std::int64_t probePort,
                            std::span<const std::uint8_t> testKey, const combinedConfig& config,
                            std::ostream& progressOut) {
  ProbeBundle bundle;
  bundle.NodeID = role;
  bundle.Direction = config.iperfDirection;

  writeLine(progressOut, "正在连接并验证 UDP 探针……\n");
  // The session outlives every use of it below and is closed only once the document is
  // complete: explicitly on both returns, and by its destructor should anything else happen.
  std::unique_ptr<probeSession> session;
  std::string sessionError;
  PhasePtr idlePhase;
  {
    auto opened = openProbeSession(ctx, config.serverIP, static_cast<int>(probePort), testKey);
    if (opened.ok()) {
      session = std::move(opened.value());
    } else {
      sessionError = opened.error().message;
      writeLine(progressOut, std::string(kProbeUnavailable) + " " + sessionError + "\n");
    }
  }

  if (session) {
    writeLine(progressOut, "正在测量 3 秒空载 RTT 基线……\n");
    startedPhase idle = session->startPhase(ctx, "idle", now());
    idlePhase = idle.phase;
    ctx->waitUntil(ctx->clock().monoNow() + kIdleBaseline);
    idle.stopPhase();
    takeIdle(bundle, session->snapshot(idlePhase));
  }

  if (ctx->done()) {
    bundle.Error = kRunCancelled;
    const Instant at = now().wallOnly();
    bundle.IperfWindow.StartedAt = at;
    bundle.IperfWindow.EndedAt = at;
    bundle.Probe = missingProbe(config.serverIP, probePort, at, at, ctx->err());
    if (session) session->close();
    return bundle;
  }

  const Instant loadStart = now();
  std::optional<startedPhase> load;
  if (session) load = session->startPhase(ctx, "load", loadStart);

  writeLine(progressOut, formatText("开始 iperf3，目标 %.3g Mbps，预计 %d 秒；请保持此窗口打开……\n",
                                    config.targetMbps, static_cast<int>(config.durationSeconds)));

  ContextPtr printerCtx = Context::withCancel(ctx);
  Signal printerDone;
  JoiningThread printer(
      [&] { runProgressPrinter(printerCtx, printerDone, progressOut, loadStart); });

  const iperfResult result = runIperf(ctx, config);

  printerCtx->cancel();
  printerDone.wait();
  printer.join();
  if (load) load->stopPhase();

  if (!result.rawJSON.empty()) bundle.RawIperf = result.rawJSON;
  bundle.IperfWindow.StartedAt = result.started.wallOnly();
  bundle.IperfWindow.EndedAt = result.ended.wallOnly();

  if (session) {
    session->drain(ctx, load->phase);
    phaseSnapshot snap = session->snapshot(load->phase);
    bundle.RTT = snap.summary;
    bundle.RTTSamples = std::move(snap.samples);
    bundle.Probe = std::move(snap.metadata);
    bundle.Probe.StartedAt = result.started.wallOnly();
    bundle.Probe.EndedAt = result.ended.wallOnly();
    rebaseSamples(bundle.RTTSamples, loadStart, result.started);
    takeIdle(bundle, session->snapshot(idlePhase));
  } else {
    bundle.Probe =
        missingProbe(config.serverIP, probePort, result.started, result.ended, sessionError);
  }

  if (!result.errorText.empty()) {
    bundle.Error = result.errorText;
  } else {
    bundle.Status = "completed";
  }
  if (session) session->close();
  return bundle;
}

}  // namespace vantor
