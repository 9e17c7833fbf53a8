// The PRT1 probe session (handshake, probes, echo matching) and its phases with their RTT
// statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/result.h"
#include "platform/signal.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/udp_socket.h"
#include "platform/wipe.h"
#include "protocol/packet.h"
#include "report/bundle.h"

namespace vantor {

inline constexpr const char* kIdlePhase = "idle";
inline constexpr const char* kLoadPhase = "load";

// A named stretch of a session during which a probe is sent every 200 ms. `name` and `start`
// never change; every other field is guarded by the lock of the session that runs the phase.
// Held by shared pointer, so that a phase stays valid for as long as a pending probe refers to
// it.
struct probePhase {
  std::string name;  // "idle" sends a first probe at once and is the baseline; any other is load
  Instant start;     // sample times count from its monotonic reading
  Instant end;       // the zero instant until the phase is stopped
  std::int64_t sent = 0;           // probes written in full
  std::int64_t received = 0;       // echoes accepted; always samples.size()
  std::int64_t sendErrors = 0;     // probes whose write failed or was short
  std::vector<RTTSample> samples;  // in order of arrival
};

using PhasePtr = std::shared_ptr<probePhase>;

// A probe that was written and whose echo has not been accepted.
struct pendingProbe {
  PhasePtr phase;    // the phase the probe was sent in; credited with its echo
  Instant sent;      // the send instant, with its monotonic reading
  double mono = 0;   // the mono value written into the probe
  double epoch = 0;  // the epoch value written into the probe
};

// A phase as started: the phase record and its stop function. `stopPhase` ends the sender,
// waits for it and records the end instant under the session lock; its body runs once, and a
// call made while the first runs returns after it. It must not outlive the session.
struct startedPhase {
  PhasePtr phase;
  std::function<void()> stopPhase;
};

// What a phase looks like at one moment, in the report's records: its metadata, its samples
// sorted by sequence number (possibly empty) and its summary (none without usable samples).
struct phaseSnapshot {
  ProbeMetadata metadata;
  std::vector<RTTSample> samples;
  std::optional<RTTSummary> summary;
};

class probeSession;

// Opens a probe session to `host`:`port` authenticated with `key` (the session keeps its own
// copy; the caller still wipes its buffer). Sends an identical 80-byte hello every 400 ms for
// up to 5 s until an authenticated reply assigns a session id, then starts the receive loop.
// Errors carry their final text for the user; a cancelled `ctx` gives the context's own error,
// noticed within one 400 ms window. A failed open leaves no socket and no thread behind. The
// session reads every time on the clock of `ctx`: the handshake's limits and windows, and the
// send and receive instants that round trips and the 2 s limit on an echo are measured by.
Result<std::unique_ptr<probeSession>> openProbeSession(const ContextPtr& ctx,
                                                       const std::string& host, int port,
                                                       std::span<const std::uint8_t> key);

// The client's end of a PRT1 exchange with one probe server. Thread-safe: phase senders call
// send() while the receive loop runs and the owner starts, stops, drains and snapshots
// phases. The owner stops its phases before close(); destroying the session closes it.
class probeSession {
 public:
  ~probeSession();
  probeSession(const probeSession&) = delete;
  probeSession& operator=(const probeSession&) = delete;

  // Sends one probe of `phase`: numbers it, records it as pending, writes it. The outcome is
  // counted in the phase (`sent`, or `sendErrors` with the pending entry removed). After close()
  // it only counts a send error; it must not run during close() other than in a phase sender.
  void send(const PhasePtr& phase);

  // Ends the session: raises `closed`, closes the socket (which wakes the receive loop), waits
  // for the receive loop and for any phase sender still running, and overwrites the key copy
  // with zeros. Runs once; later calls return after the first has finished.
  void close();

  // Starts a phase named `name` whose sample times count from `start`, with its sender: one
  // probe at once when the name is "idle", then one every 200 ms on the monotonic clock (at
  // most one missed tick is held, the rest are dropped) until stopPhase, `ctx` ending or the
  // session closing.
  startedPhase startPhase(const ContextPtr& ctx, const std::string& name, const Instant& start);

  // Returns once no probe of `phase` is pending, after 2 s, or when `ctx` ends, whichever is
  // first, looking every 20 ms; the times are read on the clock of `ctx`. Records nothing.
  void drain(const ContextPtr& ctx, const PhasePtr& phase);

  // The phase's metadata, sorted samples and summary at this moment, taken under the session
  // lock. Until the phase is stopped its end is the current instant.
  phaseSnapshot snapshot(const PhasePtr& phase);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const SessionId& sessionId() const { return session_; }
  const Nonce& nonce() const { return nonce_; }
  // The session's own copy of the key; every byte is zero once close() has returned.
  std::span<const std::uint8_t> keyCopy() const { return {key_.data(), key_.size()}; }
  // True while the receive loop runs.
  bool reading() const { return !readerDone_.raised(); }

  // How the accepted echoes' receive instants were taken so far: `stamped` ended their round
  // trip at the system's receive stamp; `fallbacks` came with a stamp that disagreed with the
  // session's clocks (see stampedReceiveInstant, or a receive before the send) and ended it at
  // the instant the receive loop read them. Echoes the system did not stamp, and every echo of a
  // session on a clock other than the real one, are in neither.
  struct stampCounts {
    std::int64_t stamped = 0;
    std::int64_t fallbacks = 0;
  };
  stampCounts receiveStamps();

 private:
  friend Result<std::unique_ptr<probeSession>> openProbeSession(const ContextPtr&,
                                                                const std::string&, int,
                                                                std::span<const std::uint8_t>);
  probeSession() = default;
  void readLoop();
  // The current instant, its monotonic reading taken on clock_.
  Instant clockNow() const;

  // Set before the receive loop starts and never changed afterwards (the key until close()
  // wipes it); read without the lock.
  Clock* clock_ = &realClock();  // the clock of the context the session was opened with
  std::unique_ptr<UdpSocket> conn_;
  SecretBytes key_;
  std::optional<PacketKey> packetKey_;  // keyed from key_; wiped with it
  std::string host_;
  int port_ = 0;
  SessionId session_{};
  Nonce nonce_{};
  Instant origin_;

  // Guards sequence_, pending_, stamps_ and, in every phase, sent, received, sendErrors, samples
  // and end. Never held during socket input or output, nor while a packet is built or parsed.
  std::mutex mu_;
  std::uint32_t sequence_ = 0;  // the last number handed out; wraps modulo 2^32
  std::map<std::uint32_t, pendingProbe> pending_;
  stampCounts stamps_;

  Signal closed_;      // raised by close(); phase senders end on it
  Signal readerDone_;  // raised by the receive loop as it ends
  std::once_flag closeOnce_;

  std::mutex threadsMu_;  // guards senders_; never taken together with mu_
  std::vector<JoiningThread> senders_;
  JoiningThread reader_;
};

// The longest time a datagram is believed to have waited between the system's receive stamp and
// the receive loop's read. A receiving thread held back by other work waits milliseconds, tens of
// them on a machine full of work; a wall-clock step (ntpd steps its clock only for offsets of
// 128 ms and more, and chrony and timesyncd for larger ones) shows as a longer or negative wait.
inline constexpr Nanos kStampWaitLimit = std::chrono::milliseconds(100);

// The receive instant of a datagram that the system stamped at `stamp` (wall clock only) and
// that the receive loop read at `readAt` (both readings, taken right after the read): `readAt`
// moved back on its monotonic reading by the wait, the wall readings' difference. None when the
// wait is negative or longer than kStampWaitLimit, which scheduling cannot explain and a step of
// the wall clock between the stamp and the read can; the caller then keeps `readAt`.
std::optional<Instant> stampedReceiveInstant(const Instant& readAt, const Instant& stamp);

// True when an echo with this round-trip time counts: not negative and at most 2 s (exactly
// 2 s counts).
bool echoInTime(Nanos rtt);

// The probe schedule: after the tick due at `due` was taken and its probe sent, the tick to
// wait for, given the monotonic reading `afterSend`. That is the next 200 ms grid point; when
// the send overran one or more grid points, the latest of them, due at once, so that one
// missed tick is held and the others are dropped. Ticks stay on the grid, so nothing drifts.
MonoTime nextProbeTick(MonoTime due, MonoTime afterSend);

// Statistics over the RTTs of `samples`: minimum, mean (summed in the given order), the
// nearest-rank 95th percentile (the k-th smallest with k = (95n + 99) / 100) and maximum, in
// milliseconds; none for an empty list.
std::optional<RTTSummary> summarizeRTT(const std::vector<RTTSample>& samples);

}  // namespace vantor
