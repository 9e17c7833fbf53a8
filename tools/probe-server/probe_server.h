// The PRT1 probe server: its configuration, session table and serving loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/udp_server.h"
#include "platform/wipe.h"

namespace vantor {

inline constexpr std::uint16_t kDefaultProbePort = 58761;

// How the server runs. The fault switches exist for tests of clients and are off by default;
// with all of them off every accepted request gets exactly one reply of the request's size.
struct ServerConfig {
  Ipv4Endpoint listen{{127, 0, 0, 1}, kDefaultProbePort};
  std::chrono::seconds maxSkew{300};      // largest accepted |hello epoch - server clock|
  std::chrono::seconds idleTimeout{120};  // a session with no accepted request this long ends
  std::size_t maxSessions = 1024;         // hellos that would open one more session get nothing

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

// Counters of what the server has done, for logs and tests. Each is read on its own.
struct ServerStats {
  // Datagrams read and handled, whatever they held; an immediate reply to one is sent before
  // it counts.
  std::uint64_t datagramsReceived = 0;
  std::uint64_t hellosAnswered = 0;  // hello replies sent (repeats included)
  std::uint64_t echoesSent = 0;      // echo datagrams sent (each copy counts)
  std::uint64_t sessionsOpen = 0;    // sessions in the table now
};

// Serves PRT1 clients on one UDP socket from one thread: a hello that authenticates with the
// key, carries an all-zero session, sequence 0, mono 0 and an epoch within maxSkew of the
// server's wall clock gets an 80-byte hello reply with a session id (the same id for a repeat
// of the same hello from the same address); a 1200-byte probe of a known session, from that
// session's address and with its nonce, gets a 1200-byte echo. Everything else is dropped
// without an answer. Memory is bounded by maxSessions and a bounded queue of delayed echoes.
class ProbeServer {
 public:
  // Binds the socket of `config.listen`; the error says why binding failed. The server keys
  // its HMAC with `key` once, wipes `key` at once and the keyed state when destroyed. `log`, when
  // not null, receives the session event lines (never key material) from the serving thread and
  // must outlive the server.
  static Result<std::unique_ptr<ProbeServer>> create(const ServerConfig& config, SecretBytes key,
                                                     std::ostream* log);

  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  // The bound address, with the port the system chose when port 0 was asked for.
  Ipv4Endpoint localEndpoint() const;

  // Serves until `stop` ends, then returns nothing; delayed echoes not yet due are discarded.
  // Returns an error only when the socket fails for good. Call it once, from one thread.
  MaybeError serve(const ContextPtr& stop);

  // The counters at this moment; safe from any thread while serve runs.
  ServerStats stats() const;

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
