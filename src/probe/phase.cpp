// Probe phases: the periodic sender, stop, drain, snapshot and the RTT summary.
#include <algorithm>
#include <chrono>

#include "probe/session.h"

namespace vantor {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeInterval = 200ms;
constexpr auto kDrainLimit = 2s;
constexpr auto kDrainPoll = 20ms;

const char* const kCountsInvalid = "探针计数异常，RTT 保持未知。";
const char* const kNoEcho = "此阶段未收到有效 UDP 回显，RTT 保持未知。";

// The signals and once-guard of one phase, outside its record.
struct phaseControl {
  Signal stop;
  Signal done;
  std::once_flag stopOnce;
};

}  // namespace

startedPhase probeSession::startPhase(const ContextPtr& ctx, const std::string& name,
                                      const Instant& start) {
  auto phase = std::make_shared<probePhase>();
  phase->name = name;
  phase->start = start;
  // Shared by the sender thread and the stop function, so the signals live until the later of the
  // two lets go.
  auto control = std::make_shared<phaseControl>();

  JoiningThread sender([this, ctx, phase, control] {
    raiseThreadPriority();
    Clock& clock = ctx->clock();
    // This send comes before the grid is laid, so the second idle probe is due one interval after
    // the first send has returned.
    if (phase->name == kIdlePhase) send(phase);
    // Ticks lie on a fixed grid from this moment, so slow sends do not make the schedule drift.
    MonoTime next = clock.monoNow() + kProbeInterval;
    // A negative result means the tick fell due; a raised signal gives its index and ends the
    // loop.
    while (clock.waitAny({&closed_, &ctx->doneSignal(), &control->stop}, next) < 0) {
      send(phase);
      next = nextProbeTick(next, clock.monoNow());
    }
    // Raised on every way out of the loop, so a stop after cancellation or close does not block.
    control->done.raise();
  });
  {
    std::lock_guard lock(threadsMu_);
    senders_.push_back(std::move(sender));
  }

  auto stopPhase = [this, phase, control] {
    std::call_once(control->stopOnce, [&] {
      control->stop.raise();
      // Waited for without mu_, because a send in progress needs that lock to finish. The end is
      // then never earlier than the sender's last probe.
      control->done.wait();
      std::lock_guard lock(mu_);
      phase->end = now();
    });
  };
  return startedPhase{phase, stopPhase};
}

void probeSession::drain(const ContextPtr& ctx, const PhasePtr& phase) {
  Clock& clock = ctx->clock();
  const MonoTime deadline = clock.monoNow() + kDrainLimit;
  while (clock.monoNow() < deadline) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      // A lost probe's entry stays in pending_, so only the deadline or the context ends the wait
      // for it.
      waiting = std::any_of(pending_.begin(), pending_.end(),
                            [&](const auto& entry) { return entry.second.phase == phase; });
    }
    if (!waiting) return;
    if (ctx->waitUntil(clock.monoNow() + kDrainPoll)) return;
  }
}

phaseSnapshot probeSession::snapshot(const PhasePtr& phase) {
  std::lock_guard lock(mu_);
  const Instant end = phase->end.isZero() ? now() : phase->end;
  phaseSnapshot out;
  // Sorting works on a copy; the phase keeps its order of arrival.
  out.samples = phase->samples;
  std::sort(out.samples.begin(), out.samples.end(),
            [](const RTTSample& a, const RTTSample& b) { return a.Sequence < b.Sequence; });

  ProbeMetadata& m = out.metadata;
  m.Protocol = "PRT1";
  m.Host = host_;
  m.Port = port_;
  m.PacketSize = static_cast<std::int64_t>(kProbeSize);
  m.StartedAt = phase->start.wallOnly();
  m.EndedAt = end.wallOnly();
  m.TimeBasis = "monotonic";
  m.PhaseDefinition = phase->name == kIdlePhase ? kPhaseDefinitionIdle : kPhaseDefinitionLoad;
  m.Sent = phase->sent;
  m.Received = static_cast<std::int64_t>(out.samples.size());
  m.SendErrors = phase->sendErrors;
  m.ReplyTimeoutMs = 2000;
  // Probes still pending count as lost here, so a snapshot taken before the drain can overstate
  // the loss. Failed sends are not in Sent.
  m.Lost = m.Sent - m.Received;
  if (m.Sent > 0) {
    m.LossPercent = static_cast<double>(m.Lost) / static_cast<double>(m.Sent) * 100;
  }
  // With 2 sent and 3 samples, Lost stays -1 and LossPercent -50, but samples and summary are
  // withheld.
  if (!m.ReceivedIsValid()) {
    m.Error = kCountsInvalid;
    out.samples.clear();
    return out;
  }
  if (m.Received == 0) m.Error = kNoEcho;
  out.summary = summarizeRTT(out.samples);
  return out;
}

MonoTime nextProbeTick(MonoTime due, MonoTime afterSend) {
  MonoTime next = due + kProbeInterval;
  // Whole-number division drops the part interval: due 0 and afterSend 450 give next 200, plus
  // (250 / 200) * 200, so 400.
  if (next <= afterSend) next += ((afterSend - next) / kProbeInterval) * kProbeInterval;
  return next;
}

std::optional<RTTSummary> summarizeRTT(const std::vector<RTTSample>& samples) {
  const std::size_t n = samples.size();
  if (n == 0) return std::nullopt;
  std::vector<double> rtts;
  rtts.reserve(n);
  double sum = 0;
  for (const RTTSample& s : samples) {
    rtts.push_back(s.RTTMs);
    sum += s.RTTMs;
  }
  std::sort(rtts.begin(), rtts.end());
  // Rounds 0.95n up in integers: n = 20 gives 1999 / 100 = 19, n = 21 gives 20. For n = 1 it is 1,
  // so k - 1 stays in range.
  const std::size_t k = (95 * n + 99) / 100;
  RTTSummary summary;
  summary.Min = rtts.front();
  summary.Max = rtts.back();
  summary.Avg = sum / static_cast<double>(n);
  summary.P95 = rtts[k - 1];
  summary.Samples = static_cast<std::int64_t>(n);
  return summary;
}

}  // namespace vantor
