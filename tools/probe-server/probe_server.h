// The PRT1 probe server: its configuration, session table and serving loop.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/timer.h"
#include "platform/udp_socket.h"
#include "platform/wipe.h"
#include "server_log.h"

namespace vantor {

inline constexpr std::uint16_t kDefaultProbePort = 58761;

// How the server runs. The fault switches exist for tests of clients and are off by default;
// with all of them off every accepted request gets exactly one reply of the request's size.
struct ServerConfig {
  Ipv4Endpoint listen{{127, 0, 0, 1}, kDefaultProbePort};
  std::chrono::seconds maxSkew{300};      // largest accepted |hello epoch - server clock|
  std::chrono::seconds idleTimeout{120};  // a session with no accepted request this long ends
  std::size_t maxSessions = 1024;         // hellos that would open one more session get nothing
  // Sessions that one client address may hold at once; 0: an eighth of maxSessions (at least 1).
  std::size_t maxPerAddress = 0;
  unsigned threads = 1;  // serving threads, each with its own socket on the same address and port
  // Hello replies one client address may get a second, on average, and four times this at once;
  // 0: no limit.
  std::uint32_t helloRate = 5;

  // Fault switches for tests.
  std::uint64_t dropHellos = 0;               // the first N acceptable hellos get no reply
  unsigned dropEchoPercent = 0;               // share of echoes not sent, 0 to 100
  std::uint64_t seed = 1;                     // makes the choice of dropped echoes repeatable
  std::chrono::milliseconds echoDelay{0};     // every echo is sent this much later
  std::uint64_t lateEvery = 0;                // every Nth echo sent is delayed by lateDelay...
  std::chrono::milliseconds lateDelay{2500};  // ...instead of echoDelay
  bool duplicateEchoes = false;               // each echo is sent twice
  bool corruptMac = false;                    // one MAC bit of every reply is flipped
  bool silent = false;                        // nothing is answered
};

// Why a datagram got no answer.
enum class Refusal {
  malformed,       // not a PRT1 request of the right size and form
  badMac,          // its MAC does not match the key
  clockSkew,       // a hello whose epoch is further from the server's clock than maxSkew
  tableFull,       // a hello (or first probe) that would open more than maxSessions sessions
  addressFull,     // a hello that would give its address more than its share of sessions
  unknownSession,  // a probe of no session, or of one held by another sender or nonce
  helloRate,       // a hello beyond the hello replies its address may get now (helloRate)
};
inline constexpr std::size_t kRefusalKinds = 7;

// The words a log line uses for a refusal, e.g. "bad MAC".
std::string_view refusalText(Refusal reason);

// Counters of what the server has done, for logs and tests. Each is read on its own.
struct ServerStats {
  // Datagrams read and handled, whatever they held; an immediate reply to one is sent before
  // it counts.
  std::uint64_t datagramsReceived = 0;
  std::uint64_t hellosAnswered = 0;                    // hello replies sent (repeats included)
  std::uint64_t probesAnswered = 0;                    // probes accepted and echoed (or due to be)
  std::uint64_t echoesSent = 0;                        // echo datagrams sent (each copy counts)
  std::uint64_t sessionsOpen = 0;                      // sessions in the table now
  std::array<std::uint64_t, kRefusalKinds> refused{};  // by Refusal
};

// Serves PRT1 clients on UDP from `config.threads` threads: a hello that authenticates with the
// key, carries an all-zero session, sequence 0, mono 0 and an epoch within maxSkew of the
// server's wall clock gets an 80-byte hello reply with a session id, unless the table (or the
// sender's address share) is full or the sender's address has had its helloRate of replies. The
// reply opens nothing: the id is a MAC under a secret of
// this server's run over the sender's address and port, the nonce and the hello's time, so a
// repeat of the hello from the same address and port gets the same id, and a hello costs no
// memory however many arrive. The first probe whose id is the one its sender's hello got (from
// the same address and port, with the same nonce, within the clock window) enters the session
// into the table, room permitting. A 1200-byte probe of a session, from that session's address
// and with its nonce, gets a 1200-byte echo; a probe's MAC is checked once its id is one of
// these, so that probes of made-up sessions cost no MAC of their 1200 bytes. Everything else
// is dropped without an answer.
// Replies leave from the local address the request was sent to. Memory is bounded by
// maxSessions and a bounded queue of delayed echoes; no step of serving walks the whole table.
class ProbeServer {
 public:
  // Binds the sockets of `config.listen`; the error says why binding failed (or that the
  // system's random source failed, for the secret of session ids). The server keys
  // its HMAC with `key` once, wipes `key` at once and the keyed state when destroyed. `log`, when
  // not null, gets the event lines (never key material) and the summary, and must outlive the
  // server; refusals are logged at most once per 10 s per client address and 10 a second in all.
  // Idle expiry, delayed echoes and the clock window keep time on `clock`, which must outlive
  // the server; on a clock other than the real one, serve looks at it again every millisecond
  // while something is due on it.
  static Result<std::unique_ptr<ProbeServer>> create(const ServerConfig& config, SecretBytes key,
                                                     ServerLog* log, Clock& clock = realClock());

  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  // The bound address, with the port the system chose when port 0 was asked for.
  Ipv4Endpoint localEndpoint() const;

  // Serves until `stop` ends, then returns nothing; delayed echoes not yet due are discarded.
  // Returns an error only when the socket fails for good. Call it once, from one thread.
  Status serve(const ContextPtr& stop);

  // The counters at this moment; safe from any thread while serve runs.
  ServerStats stats() const;

  // Serving goes on with `key` from the next datagram on; sessions stay open. Safe from any
  // thread; wipes `key`.
  void replaceKey(SecretBytes key);

  // The summary line of the log: sessions open, probes answered, refusals by reason.
  std::string summary() const;

  // Handles one datagram received from `from` exactly as serve does (a reply due at once is
  // sent at once, a delayed one is queued for serve), on the calling thread. For fuzzing and
  // tests that drive the server without a serving thread; never call it while serve runs.
  void handleDatagram(std::span<const std::uint8_t> datagram, const Ipv4Endpoint& from);

 private:
  struct State;
  explicit ProbeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantor
