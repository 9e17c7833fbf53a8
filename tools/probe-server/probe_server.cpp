// The PRT1 probe server's session table, request handling and serving loops.
#include "probe_server.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/crypto.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "protocol/packet.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Longer datagrams arrive truncated to this and are dropped; every PRT1 packet fits.
constexpr std::size_t kReceiveBufferSize = 2048;
// What each socket asks to queue: at 25,000 probes a second, 4 MiB holds what arrives while
// the serving thread is held up for some 70 ms (a busy host, a virtual machine's paused
// processor), where the usual default of 208 KiB fills in 4 ms and drops the rest.
constexpr std::size_t kSocketReceiveBuffer = 4 << 20;
// Datagrams taken from the socket, and replies sent, in one go.
constexpr std::size_t kBatch = 32;
// Delayed echoes waiting for their time; beyond this the echo is dropped, so that a flood of
// probes with a long --echo-delay-ms cannot grow memory without bound.
constexpr std::size_t kMaxQueuedEchoes = 4096;
// Sessions ended in one step of expiry; more that are due wait for the next pass of the loop,
// so that serving never stops for long whatever the table's size.
constexpr std::size_t kExpiryStep = 64;
// A session id is the server's proof that it answered a hello: the first kCookieMacSize bytes
// of an HMAC under a secret of this run of the server over the client's address, port and
// nonce and the hello's time, followed by that time in whole seconds (big-endian). The id of a
// session not in the table is honoured for this long beyond the clock window of hellos, so that
// a client whose clock is near the window's edge still gets its first probe in.
constexpr std::size_t kCookieMacSize = 12;
constexpr std::int64_t kCookieGraceSeconds = 60;
// Refusal lines: at most one per client address in this time, and this many a second in all.
constexpr Nanos kRefusalQuietTime = 10s;
constexpr int kRefusalLinesPerSecond = 10;
constexpr std::size_t kRefusalSourcesKept = 4096;
// Hello replies: an address that has had this much time's worth of them at its rate ahead of
// now gets no more until it falls behind again (a burst of four seconds' worth). Addresses
// kept at most; beyond them the record starts afresh, which can only give clients more.
constexpr Nanos kHelloBurstTime = 4s;
constexpr std::size_t kHelloSourcesKept = 4096;
// How often serving looks at a clock other than the system's while something is due on it.
constexpr Nanos kOtherClockLook = 1ms;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// splitmix64: small, fast and the same on every platform, so that a seed repeats a run.
std::uint64_t nextRandom(std::uint64_t& state) { return mix(state += 0x9e3779b97f4a7c15ULL); }

// Session ids begin with MAC bytes, which hash well.
struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const {
    std::uint64_t a;
    std::memcpy(&a, id.data(), 8);
    return static_cast<std::size_t>(a);
  }
};

// Client addresses hashed with a random salt of the run, for tables that strangers add to (a
// valid hello's sender, or any refused datagram's, forged or not): without the salt no one can
// choose addresses that share a bucket and make every look-up walk them all.
struct SaltedAddressHash {
  std::uint64_t salt = 0;
  std::size_t operator()(std::uint32_t address) const {
    return static_cast<std::size_t>(mix(address ^ salt));
  }
};

std::uint32_t addressKey(const Ipv4Endpoint& e) {
  std::uint32_t a;
  std::memcpy(&a, e.address.data(), 4);
  return a;
}

using LocalAddress = std::array<std::uint8_t, 4>;

struct ServerSession {
  Ipv4Endpoint peer;
  LocalAddress local{};  // where the hello was sent to: replies leave from there
  Nonce nonce{};
  MonoTime lastSeen;
  std::list<SessionId>::iterator place;  // in Worker::byAge
};

// Why a probe's session id and nonce name no session of its sender.
enum class SessionFault {
  otherSender,    // a session in the table, of another address or port
  otherNonce,     // a session in the table, with another nonce
  notGiven,       // not an id that a hello from the sender with the nonce got
  outsideWindow,  // its time is outside the clock window (given too long ago, or made up)
};

struct DelayedEcho {
  MonoTime due;
  std::uint64_t order = 0;  // keeps echoes due at the same instant in arrival order
  std::vector<std::uint8_t> bytes;
  Ipv4Endpoint to;
  LocalAddress from{};
};

struct LaterFirst {
  bool operator()(const DelayedEcho& a, const DelayedEcho& b) const {
    return std::tie(a.due, a.order) > std::tie(b.due, b.order);
  }
};

std::string hexOf(const SessionId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

bool isZero(const SessionId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Where a packet's session id and nonce begin.
constexpr std::size_t kSessionOffset = 8;
constexpr std::size_t kNonceOffset = 24;

// The fixed fields that every PRT1 packet has whatever its key: size, magic, version, a known
// type and zero reserved fields. A datagram that has them and fails verification has a bad MAC.
bool hasPacketForm(std::span<const std::uint8_t> d) {
  if (d.size() != kHelloSize && d.size() != kProbeSize) return false;
  if (std::memcmp(d.data(), "PRT1", 4) != 0 || d[5] != 1 || d[6] != 0 || d[7] != 0) return false;
  if (d[4] < packetHello || d[4] > packetEcho) return false;
  return d[44] == 0 && d[45] == 0 && d[46] == 0 && d[47] == 0;
}

std::string secondsText(double millis) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", millis / 1000.0);
  return text;
}

}  // namespace

std::string_view refusalText(Refusal reason) {
  switch (reason) {
    case Refusal::malformed:
      return "malformed";
    case Refusal::badMac:
      return "bad MAC";
    case Refusal::clockSkew:
      return "clock outside the window";
    case Refusal::tableFull:
      return "table full";
    case Refusal::addressFull:
      return "address share full";
    case Refusal::unknownSession:
      return "unknown session";
    case Refusal::helloRate:
      return "too many hellos";
  }
  return "?";
}

struct ProbeServer::State {
  ServerConfig config;
  std::size_t maxPerAddress = 1;
  ServerLog* log = nullptr;
  Clock* clock = nullptr;
  bool realTime = true;  // clock is the system's: the socket can wait for its deadlines itself

  // The key in use, made ready once and shared by every serving thread (a PacketKey computes
  // MACs in several threads at once without a lock). Serving threads keep their own reference
  // and look here again when the generation changes.
  Mutex keyMu;
  std::shared_ptr<const PacketKey> key GUARDED_BY(keyMu);
  std::atomic<std::uint64_t> keyGeneration{0};

  // Keyed with the secret of this run: makes and checks session ids (see kCookieMacSize), in
  // every serving thread. Keyed before the threads start and never again.
  HmacSha256 cookieKey;

  // The key made ready from `key`, which is wiped.
  static std::shared_ptr<const PacketKey> keyFrom(SecretBytes& key) {
    auto made =
        std::make_shared<const PacketKey>(std::span<const std::uint8_t>(key.data(), key.size()));
    key.wipe();
    return made;
  }

  // How many sessions are open, in all and per client address, across the serving threads;
  // each thread takes the lock only to open and to end sessions.
  Mutex tableMu;
  std::size_t open GUARDED_BY(tableMu) = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> perAddress GUARDED_BY(tableMu);
  std::atomic<std::uint64_t> sessionsOpen{0};

  // Takes a place for a session of `peer`, or says why there is none.
  std::optional<Refusal> takePlace(const Ipv4Endpoint& peer) {
    MutexLock lock(tableMu);
    if (open >= config.maxSessions) return Refusal::tableFull;
    auto& held = perAddress[addressKey(peer)];
    if (held >= maxPerAddress) return Refusal::addressFull;
    ++held;
    sessionsOpen.store(++open);
    return std::nullopt;
  }

  // Gives back the place of a session of `peer` that ends.
  void releasePlace(const Ipv4Endpoint& peer) REQUIRES(tableMu) {
    if (auto held = perAddress.find(addressKey(peer));
        held != perAddress.end() && --held->second == 0) {
      perAddress.erase(held);
    }
    sessionsOpen.store(--open);
  }

  // Would a session of `peer` find a place now?
  std::optional<Refusal> placeFor(const Ipv4Endpoint& peer) {
    MutexLock lock(tableMu);
    if (open >= config.maxSessions) return Refusal::tableFull;
    if (auto held = perAddress.find(addressKey(peer));
        held != perAddress.end() && held->second >= maxPerAddress) {
      return Refusal::addressFull;
    }
    return std::nullopt;
  }

  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers;

  ServerStats totals() const;
};

// One serving thread: its socket, the sessions whose datagrams its socket gets, and its
// counters (written by it alone, read by any).
struct ProbeServer::State::Worker {
  State& server;
  std::unique_ptr<UdpSocket> socket;

  std::shared_ptr<const PacketKey> key;  // State::key as this thread last saw it
  std::uint64_t keyGeneration = 0;

  std::unordered_map<SessionId, ServerSession, SessionIdHash> sessions;
  std::list<SessionId> byAge;  // least recently seen first

  std::vector<DelayedEcho> delayed;  // a heap under LaterFirst: the front is due first
  std::uint64_t delayedOrder = 0;
  std::uint64_t hellosDropped = 0;
  std::uint64_t echoesCounted = 0;
  std::uint64_t dropState = 0;

  // Replies of the datagrams in hand, sent together.
  std::vector<std::array<std::uint8_t, kProbeSize>> replyBytes;
  std::vector<UdpSocket::Outgoing> outbox;

  // When each client address that had hello replies lately may have its next one at its rate.
  std::unordered_map<std::uint32_t, MonoTime, SaltedAddressHash> helloDue;

  // Refusal lines logged recently, per client address (any sender, forged or not, can add
  // one; hence the salted hash), and in the current second.
  std::unordered_map<std::uint32_t, MonoTime, SaltedAddressHash> refusalLogged;
  MonoTime refusalSecond;
  int refusalLines = 0;

  // The wall clock in milliseconds since 1970, read at most once per batch of datagrams (by
  // the first hello or session id that needs it); -1 until then.
  std::int64_t batchWallMillis = -1;

  std::atomic<std::uint64_t> datagramsReceived{0};
  std::atomic<std::uint64_t> hellosAnswered{0};
  std::atomic<std::uint64_t> probesAnswered{0};
  std::atomic<std::uint64_t> echoesSent{0};
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refused{};

  Worker(State& s, std::unique_ptr<UdpSocket> sock, std::uint64_t addressSalt)
      : server(s),
        socket(std::move(sock)),
        dropState(s.config.seed),
        helloDue(0, SaltedAddressHash{addressSalt}),
        refusalLogged(0, SaltedAddressHash{addressSalt}) {
    sessions.reserve(s.config.maxSessions);
    if (s.config.helloRate > 0) helloDue.reserve(kHelloSourcesKept);
    replyBytes.resize(2 * kBatch);
    outbox.reserve(2 * kBatch);
  }

  static void bump(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  void refreshKey() {
    const std::uint64_t generation = server.keyGeneration.load(std::memory_order_acquire);
    if (key && generation == keyGeneration) return;
    MutexLock lock(server.keyMu);
    key = server.key;
    keyGeneration = server.keyGeneration.load();
  }

  std::int64_t wallMillis() {
    if (batchWallMillis < 0) batchWallMillis = server.clock->unixMillisNow();
    return batchWallMillis;
  }

  // The session id that a hello of `nonce` and `epochSeconds` from `peer` gets.
  SessionId cookieFor(const Ipv4Endpoint& peer, const Nonce& nonce,
                      std::uint32_t epochSeconds) const {
    const std::uint8_t port[2] = {static_cast<std::uint8_t>(peer.port >> 8),
                                  static_cast<std::uint8_t>(peer.port)};
    const std::uint8_t time[4] = {static_cast<std::uint8_t>(epochSeconds >> 24),
                                  static_cast<std::uint8_t>(epochSeconds >> 16),
                                  static_cast<std::uint8_t>(epochSeconds >> 8),
                                  static_cast<std::uint8_t>(epochSeconds)};
    const HmacSha256Digest mac = server.cookieKey.mac({peer.address, port, nonce, time});
    SessionId id{};
    std::copy_n(mac.begin(), kCookieMacSize, id.begin());
    std::copy_n(time, 4, id.begin() + kCookieMacSize);
    return id;
  }

  // Whether `id` is the session id that a hello from `peer` with `nonce` got.
  bool isCookieOf(const SessionId& id, const Ipv4Endpoint& peer, const Nonce& nonce) const {
    const SessionId want = cookieFor(peer, nonce, cookieTime(id));
    // Every byte is compared, so that the time taken tells nothing of a forged id.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < id.size(); ++i) diff |= want[i] ^ id[i];
    return diff == 0;
  }

  static std::uint32_t cookieTime(const SessionId& id) {
    std::uint32_t issued = 0;
    for (std::size_t i = kCookieMacSize; i < id.size(); ++i) issued = (issued << 8) | id[i];
    return issued;
  }

  // Why a probe's session id, not in the table, does not open a session, or nullopt when it is
  // the id that a hello from the probe's sender with its nonce got, within the clock window
  // (and kCookieGraceSeconds beyond). The time in the id is looked at first, so that an id
  // whose time is outside the window costs no MAC: which of the two it is (a made-up id, or
  // one that was given too long ago) is told only for a refusal that is logged.
  std::optional<SessionFault> cookieFault(const SessionId& id, const Ipv4Endpoint& peer,
                                          const Nonce& nonce) {
    const std::int64_t age = wallMillis() / 1000 - std::int64_t{cookieTime(id)};
    const std::int64_t window = server.config.maxSkew.count();
    if (age > window + kCookieGraceSeconds || age < -window - 1) {
      return SessionFault::outsideWindow;
    }
    if (!isCookieOf(id, peer, nonce)) return SessionFault::notGiven;
    return std::nullopt;
  }

  // Whether `from` may have a hello reply now, counting it when so: each reply moves the
  // address's due time on by 1/helloRate s, and none is given while that time is
  // kHelloBurstTime or more ahead of now.
  bool helloWithinRate(const Ipv4Endpoint& from, MonoTime at) {
    const std::uint32_t rate = server.config.helloRate;
    if (rate == 0) return true;
    auto it = helloDue.find(addressKey(from));
    if (it == helloDue.end()) {
      if (helloDue.size() >= kHelloSourcesKept) helloDue.clear();
      it = helloDue.emplace(addressKey(from), at).first;
    }
    const MonoTime due = std::max(it->second, at);
    if (due - at >= kHelloBurstTime) return false;
    it->second = due + Nanos(1s) / rate;
    return true;
  }

  // Whether `from` would get no hello reply now for want of rate (counting nothing).
  bool helloHeldBack(const Ipv4Endpoint& from, MonoTime at) const {
    if (server.config.helloRate == 0) return false;
    auto it = helloDue.find(addressKey(from));
    return it != helloDue.end() && it->second - at >= kHelloBurstTime;
  }

  void logLine(std::string line) {
    if (server.log != nullptr) server.log->post(std::move(line));
  }

  // Counts a refusal and logs it unless its address, or all addresses together, have had
  // their share of refusal lines; `detail` is only made for a line that is logged.
  template <typename Detail>
  void refuse(Refusal reason, const char* what, const Ipv4Endpoint& from, MonoTime at,
              Detail detail) {
    bump(refused[static_cast<std::size_t>(reason)]);
    if (server.log == nullptr) return;
    if (at - refusalSecond >= 1s) {
      refusalSecond = at;
      refusalLines = 0;
    }
    if (refusalLines >= kRefusalLinesPerSecond) return;
    auto [it, fresh] = refusalLogged.try_emplace(addressKey(from), at);
    if (!fresh) {
      if (at - it->second < kRefusalQuietTime) return;
      it->second = at;
    }
    if (refusalLogged.size() > kRefusalSourcesKept) refusalLogged.clear();
    ++refusalLines;
    logLine(std::string(what) + " from " + from.text() +
            " refused: " + std::string(refusalText(reason)) + detail());
  }

  void refuse(Refusal reason, const char* what, const Ipv4Endpoint& from, MonoTime at) {
    refuse(reason, what, from, at, [] { return std::string(); });
  }

  std::span<std::uint8_t> nextReplyBuffer(std::size_t size) {
    return std::span<std::uint8_t>(replyBytes[outbox.size()].data(), size);
  }

  void queueReply(std::span<std::uint8_t> bytes, const Ipv4Endpoint& to, const LocalAddress& from) {
    if (server.config.corruptMac) bytes[kMacOffset] ^= 0x01;
    outbox.push_back(UdpSocket::Outgoing{bytes, to, from});
  }

  void flushReplies() {
    if (outbox.empty()) return;
    // A reply that cannot be sent now is lost, as the network could lose it.
    (void)socket->sendBatch(outbox);
    outbox.clear();
  }

  void handle(std::span<const std::uint8_t> data, const Ipv4Endpoint& from,
              const LocalAddress& local, MonoTime at) {
    if (server.config.silent) return;
    if (!hasPacketForm(data)) return refuse(Refusal::malformed, "datagram", from, at);
    if (data.size() == kProbeSize && data[4] == packetProbe) {
      return handleProbe(data, from, local, at);
    }
    // An address that has had its hello replies for now gets none whatever the hello holds,
    // so its hellos cost no MAC while it is held back.
    if (data.size() == kHelloSize && data[4] == packetHello && helloHeldBack(from, at)) {
      return refuseHelloRate(from, at);
    }
    const ParsedPacket parsed = readProbePacket(data, *key);
    if (!parsed.ok) return refuse(Refusal::badMac, "datagram", from, at);
    if (data.size() == kHelloSize && parsed.header.type == packetHello) {
      handleHello(parsed.header, from, local, at);
    } else {
      refuse(Refusal::malformed, "datagram", from, at);
    }
  }

  void handleHello(const probeHeader& hello, const Ipv4Endpoint& from, const LocalAddress& local,
                   MonoTime at) {
    if (!isZero(hello.session) || hello.sequence != 0 || hello.mono != 0) {
      return refuse(Refusal::malformed, "hello", from, at);
    }
    const double serverMillis = static_cast<double>(wallMillis());
    const double skewMillis = static_cast<double>(server.config.maxSkew.count()) * 1000.0;
    const double offset = hello.epoch - serverMillis;
    if (!(std::fabs(offset) <= skewMillis)) {
      return refuse(Refusal::clockSkew, "hello", from, at, [&] {
        return ": clock " + secondsText(std::fabs(offset)) + " s " +
               (offset > 0 ? "ahead of" : "behind") + " the server's, beyond " +
               std::to_string(server.config.maxSkew.count()) + " s";
      });
    }
    if (hellosDropped < server.config.dropHellos) {
      ++hellosDropped;
      return;
    }
    if (!helloWithinRate(from, at)) return refuseHelloRate(from, at);

    // The reply opens nothing: the session enters the table with its first probe, whose id
    // proves that its sender got this reply. A repeat of the hello gets the same id.
    const SessionId id =
        cookieFor(from, hello.nonce, static_cast<std::uint32_t>(hello.epoch / 1000.0));
    if (!sessions.contains(id)) {
      if (auto full = server.placeFor(from)) return refuseForRoom(*full, "hello", from, at);
    }

    probeHeader reply;
    reply.type = packetHelloReply;
    reply.session = id;
    reply.nonce = hello.nonce;
    reply.epoch = hello.epoch;
    auto bytes = nextReplyBuffer(kHelloSize);
    writeProbePacket(bytes, *key, reply);
    queueReply(bytes, from, local);
    bump(hellosAnswered);
  }

  void refuseHelloRate(const Ipv4Endpoint& from, MonoTime at) {
    refuse(Refusal::helloRate, "hello", from, at, [&] {
      return " from its address (more than " + std::to_string(server.config.helloRate) +
             " a second)";
    });
  }

  // A refusal for want of room in the table, with the figure that was reached.
  void refuseForRoom(Refusal reason, const char* what, const Ipv4Endpoint& from, MonoTime at) {
    if (reason == Refusal::tableFull) {
      const std::uint64_t open = server.sessionsOpen.load();
      return refuse(reason, what, from, at,
                    [&] { return " (" + std::to_string(open) + " sessions open)"; });
    }
    const std::size_t share = server.maxPerAddress;
    refuse(reason, what, from, at, [&] { return " (" + std::to_string(share) + " sessions)"; });
  }

  // The session of a probe from `from` that authenticates: the one in the table, or one opened
  // now for a probe whose id is the one the sender's hello got.
  ServerSession* sessionOf(const probeHeader& probe, const Ipv4Endpoint& from,
                           const LocalAddress& local, MonoTime at) {
    if (auto it = sessions.find(probe.session); it != sessions.end()) return &it->second;
    if (auto full = server.takePlace(from)) {
      refuseForRoom(*full, "probe", from, at);
      return nullptr;
    }
    byAge.push_back(probe.session);
    auto [it, added] = sessions.emplace(
        probe.session, ServerSession{from, local, probe.nonce, at, std::prev(byAge.end())});
    logLine("session " + hexOf(probe.session) + " opened for " + from.text());
    return &it->second;
  }

  void touch(ServerSession& session, MonoTime at) {
    session.lastSeen = at;
    byAge.splice(byAge.end(), byAge, session.place);
  }

  // Why a probe's session id and nonce name no session of `from` (nullopt when they do, or
  // when they are what `from`'s hello got): read before the probe's MAC is checked, so that
  // probes of sessions that their senders do not have cost no MAC of their 1200 bytes.
  std::optional<SessionFault> sessionFault(const SessionId& id, const Nonce& nonce,
                                           const Ipv4Endpoint& from) {
    if (auto it = sessions.find(id); it != sessions.end()) {
      if (it->second.peer != from) return SessionFault::otherSender;
      if (it->second.nonce != nonce) return SessionFault::otherNonce;
      return std::nullopt;
    }
    return cookieFault(id, from, nonce);
  }

  // The words a refusal line adds for `fault`.
  std::string sessionFaultText(SessionFault fault, const SessionId& id, const Nonce& nonce,
                               const Ipv4Endpoint& from) const {
    switch (fault) {
      case SessionFault::otherSender:
        return ": the session belongs to another sender";
      case SessionFault::otherNonce:
        return ": another nonce";
      case SessionFault::notGiven:
        return "";
      case SessionFault::outsideWindow:
        return isCookieOf(id, from, nonce) ? ": its hello's time has left the window" : "";
    }
    return "";
  }

  void handleProbe(std::span<const std::uint8_t> data, const Ipv4Endpoint& from,
                   const LocalAddress& local, MonoTime at) {
    SessionId id;
    Nonce nonce;
    std::copy_n(data.begin() + kSessionOffset, id.size(), id.begin());
    std::copy_n(data.begin() + kNonceOffset, nonce.size(), nonce.begin());
    if (auto fault = sessionFault(id, nonce, from)) {
      return refuse(Refusal::unknownSession, "probe", from, at,
                    [&] { return sessionFaultText(*fault, id, nonce, from); });
    }
    const ParsedPacket parsed = readProbePacket(data, *key);
    if (!parsed.ok) return refuse(Refusal::badMac, "datagram", from, at);
    const probeHeader& probe = parsed.header;
    ServerSession* session = sessionOf(probe, from, local, at);
    if (session == nullptr) return;
    touch(*session, at);

    const ServerConfig& config = server.config;
    if (config.dropEchoPercent > 0 && nextRandom(dropState) % 100 < config.dropEchoPercent) return;
    ++echoesCounted;
    bump(probesAnswered);
    const bool late = config.lateEvery > 0 && echoesCounted % config.lateEvery == 0;
    const auto delay = late ? config.lateDelay : config.echoDelay;

    probeHeader echo = probe;
    echo.type = packetEcho;
    auto bytes = nextReplyBuffer(kProbeSize);
    writeProbePacket(bytes, *key, echo);
    if (config.corruptMac) bytes[kMacOffset] ^= 0x01;
    if (delay <= 0ms) {
      queueEcho(bytes, from, local);
    } else if (delayed.size() < kMaxQueuedEchoes) {
      delayed.push_back(
          DelayedEcho{at + delay, delayedOrder++, {bytes.begin(), bytes.end()}, from, local});
      std::push_heap(delayed.begin(), delayed.end(), LaterFirst{});
    }
  }

  // Queues an echo whose MAC is final, twice with duplicateEchoes.
  void queueEcho(std::span<const std::uint8_t> bytes, const Ipv4Endpoint& to,
                 const LocalAddress& from) {
    const int copies = server.config.duplicateEchoes ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      if (outbox.size() == replyBytes.size()) flushReplies();
      auto copy = nextReplyBuffer(bytes.size());
      if (copy.data() != bytes.data()) std::copy(bytes.begin(), bytes.end(), copy.begin());
      outbox.push_back(UdpSocket::Outgoing{copy, to, from});
      bump(echoesSent);
    }
  }

  void sendDueEchoes(MonoTime at) {
    while (!delayed.empty() && delayed.front().due <= at) {
      std::pop_heap(delayed.begin(), delayed.end(), LaterFirst{});
      DelayedEcho echo = std::move(delayed.back());
      delayed.pop_back();
      queueEcho(echo.bytes, echo.to, echo.from);
    }
    flushReplies();
  }

  // Ends at most kExpiryStep idle sessions, oldest first.
  void expireSome(MonoTime at) {
    if (!oldestIdle(at)) return;  // the lock is taken only when a session ends
    MutexLock lock(server.tableMu);
    for (std::size_t ended = 0; ended < kExpiryStep && oldestIdle(at); ++ended) {
      auto it = sessions.find(byAge.front());
      const ServerSession& session = it->second;
      server.releasePlace(session.peer);
      logLine("session " + hexOf(it->first) + " for " + session.peer.text() + " expired");
      byAge.pop_front();
      sessions.erase(it);
    }
  }

  // Whether the oldest session has been idle for the idle timeout at `at`.
  bool oldestIdle(MonoTime at) const {
    const std::optional<MonoTime> due = nextExpiry();
    return due && *due <= at;
  }

  // When the oldest session falls idle, if any.
  std::optional<MonoTime> nextExpiry() const {
    if (byAge.empty()) return std::nullopt;
    return sessions.find(byAge.front())->second.lastSeen + server.config.idleTimeout;
  }

  Status serve() {
    std::vector<std::vector<std::uint8_t>> buffers(kBatch,
                                                   std::vector<std::uint8_t>(kReceiveBufferSize));
    std::vector<UdpSocket::Slot> slots(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) slots[i].buffer = buffers[i];
    for (;;) {
      // Expiry may come a few milliseconds late; a delayed echo may not.
      std::optional<MonoTime> deadline = nextExpiry();
      auto precision = UdpSocket::Deadline::coarse;
      if (!delayed.empty() && (!deadline || delayed.front().due < *deadline)) {
        deadline = delayed.front().due;
        precision = UdpSocket::Deadline::exact;
      }
      if (deadline && !server.realTime) {
        // The socket waits on the system's clock: look at the other clock again soon.
        deadline = monoNow() + kOtherClockLook;
        precision = UdpSocket::Deadline::exact;
      }
      auto received = socket->receiveBatch(slots, deadline, precision);
      const MonoTime at = server.clock->monoNow();
      if (received) {
        refreshKey();
        batchWallMillis = -1;
        for (std::size_t i = 0; i < *received; ++i) {
          const auto& d = slots[i].datagram;
          if (outbox.size() + 2 > replyBytes.size()) flushReplies();
          if (!d.truncated) handle(std::span(buffers[i].data(), d.size), d.from, d.to, at);
        }
        flushReplies();
        datagramsReceived.fetch_add(*received, std::memory_order_relaxed);
      } else if (received.error().kind == ErrorKind::closed) {
        return Status();
      } else if (received.error().kind != ErrorKind::timeout &&
                 received.error().kind != ErrorKind::refused) {
        return received.error();
      }
      sendDueEchoes(server.clock->monoNow());
      // More sessions due than one step ends leave nextExpiry() in the past: the next pass of
      // the loop comes at once, after what has arrived meanwhile.
      expireSome(at);
    }
  }
};

ServerStats ProbeServer::State::totals() const {
  ServerStats s;
  s.sessionsOpen = sessionsOpen.load();
  for (const auto& w : workers) {
    s.datagramsReceived += w->datagramsReceived.load();
    s.hellosAnswered += w->hellosAnswered.load();
    s.probesAnswered += w->probesAnswered.load();
    s.echoesSent += w->echoesSent.load();
    for (std::size_t i = 0; i < kRefusalKinds; ++i) s.refused[i] += w->refused[i].load();
  }
  return s;
}

ProbeServer::ProbeServer(std::unique_ptr<State> state) : state_(std::move(state)) {
  if (state_->log != nullptr) state_->log->setSummary([this] { return summary(); });
}

ProbeServer::~ProbeServer() {
  if (state_->log != nullptr) state_->log->setSummary({});
}

Result<std::unique_ptr<ProbeServer>> ProbeServer::create(const ServerConfig& config,
                                                         SecretBytes key, ServerLog* log,
                                                         Clock& clock) {
  auto state = std::make_unique<State>();
  state->config = config;
  state->clock = &clock;
  state->realTime = &clock == &realClock();
  state->config.threads = std::max(1u, config.threads);
  state->maxPerAddress = config.maxPerAddress > 0
                             ? config.maxPerAddress
                             : std::max<std::size_t>(1, (config.maxSessions + 7) / 8);
  {
    MutexLock lock(state->tableMu);
    state->perAddress.reserve(config.maxSessions);
  }
  const std::array<std::uint8_t, 32> zeros{};
  SecretBytes secret(zeros.data(), zeros.size());  // wiped however this ends
  std::array<std::uint8_t, 8> salt{};
  if (auto err = randomBytes(std::span(secret.data(), secret.size())); !err.ok()) {
    return Error("no random secret for session ids: " + err.error().message);
  }
  if (auto err = randomBytes(salt); !err.ok()) {
    return Error("no random salt: " + err.error().message);
  }
  std::uint64_t addressSalt = 0;
  std::memcpy(&addressSalt, salt.data(), salt.size());
  const UdpSocket::BindOptions bindOptions{state->config.threads > 1, kSocketReceiveBuffer};
  Ipv4Endpoint listen = config.listen;
  state->cookieKey.setKey(std::span<const std::uint8_t>(secret.data(), secret.size()));
  for (unsigned i = 0; i < state->config.threads; ++i) {
    auto socket = UdpSocket::bind(listen, bindOptions);
    if (!socket) return socket.error();
    // The later sockets of a group join the port the first one got.
    listen.port = (*socket)->localEndpoint().port;
    state->workers.push_back(
        std::make_unique<State::Worker>(*state, std::move(*socket), addressSalt));
  }
  {
    MutexLock lock(state->keyMu);
    state->key = State::keyFrom(key);
  }
  state->log = log;
  if (const std::size_t got = state->workers.front()->socket->receiveBufferSize();
      log != nullptr && got < kSocketReceiveBuffer) {
    log->post("receive buffer " + std::to_string(got / 1024) + " KiB, less than the " +
              std::to_string(kSocketReceiveBuffer / 1024) +
              " KiB asked: bursts may be dropped (Linux: raise net.core.rmem_max)");
  }
  return std::unique_ptr<ProbeServer>(new ProbeServer(std::move(state)));
}

Ipv4Endpoint ProbeServer::localEndpoint() const {
  return state_->workers.front()->socket->localEndpoint();
}

Status ProbeServer::serve(const ContextPtr& stop) {
  State& s = *state_;
  std::vector<UdpSocket*> sockets;
  for (auto& w : s.workers) sockets.push_back(w->socket.get());
  const auto closeAll = [sockets] {
    for (auto* socket : sockets) socket->close();
  };
  const auto closeOnStop = stop->doneSignal().subscribe(closeAll);

  std::vector<Status> failures(s.workers.size());
  {
    std::vector<JoiningThread> helpers;
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
      helpers.emplace_back([&, i] {
        failures[i] = s.workers[i]->serve();
        // One thread's socket failing for good ends the others too.
        if (!failures[i].ok()) closeAll();
      });
    }
    failures[0] = s.workers[0]->serve();
    if (!failures[0].ok()) closeAll();
  }
  for (auto& f : failures) {
    if (!f.ok()) return f;
  }
  return Status();
}

void ProbeServer::handleDatagram(std::span<const std::uint8_t> datagram, const Ipv4Endpoint& from) {
  State::Worker& w = *state_->workers.front();
  w.refreshKey();
  w.batchWallMillis = -1;
  w.handle(datagram, from, LocalAddress{}, state_->clock->monoNow());
  w.flushReplies();
  w.datagramsReceived.fetch_add(1);
}

ServerStats ProbeServer::stats() const { return state_->totals(); }

void ProbeServer::replaceKey(SecretBytes key) {
  auto fresh = State::keyFrom(key);
  MutexLock lock(state_->keyMu);
  state_->key = std::move(fresh);
  state_->keyGeneration.fetch_add(1, std::memory_order_release);
}

std::string ProbeServer::summary() const {
  const ServerStats s = stats();
  std::string text = "summary: " + std::to_string(s.sessionsOpen) + " sessions open, " +
                     std::to_string(s.probesAnswered) + " probes and " +
                     std::to_string(s.hellosAnswered) + " hellos answered; refused:";
  for (std::size_t i = 0; i < kRefusalKinds; ++i) {
    text += (i == 0 ? " " : ", ") + std::string(refusalText(static_cast<Refusal>(i))) + " " +
            std::to_string(s.refused[i]);
  }
  if (state_->log != nullptr) {
    text += "; log lines dropped " + std::to_string(state_->log->dropped());
  }
  return text;
}

}  // namespace vantor
