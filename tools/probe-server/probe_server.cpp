// The PRT1 probe server's session table, request handling and serving loops.
#include "probe_server.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/crypto.h"
#include "platform/thread.h"
#include "protocol/packet.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Longer datagrams arrive truncated to this and are dropped; every PRT1 packet fits.
constexpr std::size_t kReceiveBufferSize = 2048;
// Datagrams taken from the socket, and replies sent, in one go.
constexpr std::size_t kBatch = 32;
// Delayed echoes waiting for their time; beyond this the echo is dropped, so that a flood of
// probes with a long --echo-delay-ms cannot grow memory without bound.
constexpr std::size_t kMaxQueuedEchoes = 4096;
// Sessions ended in one step of expiry; more that are due wait for the next pass of the loop,
// so that serving never stops for long whatever the table's size.
constexpr std::size_t kExpiryStep = 64;
// Refusal lines: at most one per client address in this time, and this many a second in all.
constexpr Nanos kRefusalQuietTime = 10s;
constexpr int kRefusalLinesPerSecond = 10;
constexpr std::size_t kRefusalSourcesKept = 4096;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// splitmix64: small, fast and the same on every platform, so that a seed repeats a run.
std::uint64_t nextRandom(std::uint64_t& state) { return mix(state += 0x9e3779b97f4a7c15ULL); }

// What makes two hellos the same: the nonce and the exact epoch.
struct HelloKey {
  Nonce nonce{};
  std::uint64_t epochBits = 0;
  friend bool operator==(const HelloKey&, const HelloKey&) = default;
};

struct HelloKeyHash {
  std::size_t operator()(const HelloKey& k) const {
    std::uint64_t a, b;
    std::memcpy(&a, k.nonce.data(), 8);
    std::memcpy(&b, k.nonce.data() + 8, 8);
    return static_cast<std::size_t>(mix(a ^ mix(b ^ mix(k.epochBits))));
  }
};

// Session ids are random bytes of the server's choosing, so their first bytes hash well.
struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const {
    std::uint64_t a;
    std::memcpy(&a, id.data(), 8);
    return static_cast<std::size_t>(a);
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
  HelloKey hello;
  MonoTime lastSeen;
  std::list<SessionId>::iterator place;  // in Worker::byAge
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

// Who holds a hello's session, across all serving threads.
struct HelloOwner {
  SessionId id{};
  Ipv4Endpoint peer;
};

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
    case Refusal::replayedHello:
      return "replayed hello";
    case Refusal::unknownSession:
      return "unknown session";
  }
  return "?";
}

struct ProbeServer::State {
  ServerConfig config;
  std::size_t maxPerAddress = 1;
  ServerLog* log = nullptr;

  // The key in use. Serving threads keep their own reference and look here again when the
  // generation changes.
  std::mutex keyMu;
  std::shared_ptr<const PacketKey> key;  // guarded by keyMu
  std::atomic<std::uint64_t> keyGeneration{0};

  // The hellos that opened sessions, shared by the serving threads, which take the lock only
  // for a hello and for expiry.
  std::mutex helloMu;
  std::unordered_map<HelloKey, HelloOwner, HelloKeyHash> live;  // guarded by helloMu
  std::unordered_map<std::uint32_t, std::uint32_t> perAddress;  // guarded by helloMu
  // Hellos whose session has ended, kept until their epoch leaves the window (or, beyond
  // maxSessions of them, until newer ones push them out), so that a replay opens nothing.
  std::unordered_set<HelloKey, HelloKeyHash> spent;    // guarded by helloMu
  std::deque<std::pair<HelloKey, double>> spentUntil;  // guarded by helloMu
  std::atomic<std::uint64_t> sessionsOpen{0};

  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers;

  ServerStats totals() const;
};

// One serving thread: its socket, the sessions whose datagrams its socket gets, and its
// counters (written by it alone, read by any).
struct ProbeServer::State::Worker {
  State& server;
  std::unique_ptr<UdpServerSocket> socket;

  std::shared_ptr<const PacketKey> key;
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
  std::vector<UdpServerSocket::Outgoing> outbox;

  // Refusal lines logged recently, per client address, and in the current second.
  std::unordered_map<std::uint32_t, MonoTime> refusalLogged;
  MonoTime refusalSecond;
  int refusalLines = 0;

  std::atomic<std::uint64_t> datagramsReceived{0};
  std::atomic<std::uint64_t> hellosAnswered{0};
  std::atomic<std::uint64_t> probesAnswered{0};
  std::atomic<std::uint64_t> echoesSent{0};
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refused{};

  Worker(State& s, std::unique_ptr<UdpServerSocket> sock)
      : server(s), socket(std::move(sock)), dropState(s.config.seed) {
    sessions.reserve(s.config.maxSessions);
    replyBytes.resize(2 * kBatch);
    outbox.reserve(2 * kBatch);
  }

  static void bump(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  void refreshKey() {
    const std::uint64_t generation = server.keyGeneration.load(std::memory_order_acquire);
    if (key && generation == keyGeneration) return;
    std::lock_guard lock(server.keyMu);
    key = server.key;
    keyGeneration = server.keyGeneration.load();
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
    outbox.push_back(UdpServerSocket::Outgoing{bytes, to, from});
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
    const ParsedPacket parsed = readProbePacket(data, *key);
    if (!parsed.ok) return refuse(Refusal::badMac, "datagram", from, at);
    if (data.size() == kHelloSize && parsed.header.type == packetHello) {
      handleHello(parsed.header, from, local, at);
    } else if (data.size() == kProbeSize && parsed.header.type == packetProbe) {
      handleProbe(parsed.header, from, local, at);
    } else {
      refuse(Refusal::malformed, "datagram", from, at);
    }
  }

  void handleHello(const probeHeader& hello, const Ipv4Endpoint& from, const LocalAddress& local,
                   MonoTime at) {
    if (!isZero(hello.session) || hello.sequence != 0 || hello.mono != 0) {
      return refuse(Refusal::malformed, "hello", from, at);
    }
    const double serverMillis = static_cast<double>(unixMillis(now()));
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

    const HelloKey helloKey{hello.nonce, std::bit_cast<std::uint64_t>(hello.epoch)};
    SessionId id{};
    bool opened = false;
    {
      std::lock_guard lock(server.helloMu);
      if (auto known = server.live.find(helloKey); known != server.live.end()) {
        auto mine = sessions.find(known->second.id);
        if (known->second.peer != from || mine == sessions.end()) {
          const std::string holder = known->second.peer.text();
          return refuse(Refusal::replayedHello, "hello", from, at,
                        [&] { return ": its session belongs to " + holder; });
        }
        id = known->second.id;
        touch(mine->second, at);
      } else if (server.spent.contains(helloKey)) {
        return refuse(Refusal::replayedHello, "hello", from, at,
                      [] { return std::string(": its session has ended"); });
      } else if (server.live.size() >= server.config.maxSessions) {
        const std::size_t open = server.live.size();
        return refuse(Refusal::tableFull, "hello", from, at,
                      [&] { return " (" + std::to_string(open) + " sessions open)"; });
      } else if (auto held = server.perAddress.find(addressKey(from));
                 held != server.perAddress.end() && held->second >= server.maxPerAddress) {
        const std::size_t share = server.maxPerAddress;
        return refuse(Refusal::addressFull, "hello", from, at,
                      [&] { return " (" + std::to_string(share) + " sessions)"; });
      } else {
        auto fresh = newSessionId();
        if (!fresh) {
          const std::string why = fresh.error().message;
          logLine("hello from " + from.text() + " refused: no random session id: " + why);
          return;
        }
        id = *fresh;
        server.live.emplace(helloKey, HelloOwner{id, from});
        ++server.perAddress[addressKey(from)];
        server.sessionsOpen.store(server.live.size());
        opened = true;
      }
    }
    if (opened) {
      byAge.push_back(id);
      sessions.emplace(
          id, ServerSession{from, local, hello.nonce, helloKey, at, std::prev(byAge.end())});
      logLine("session " + hexOf(id) + " opened for " + from.text());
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

  // 16 random bytes, not all zero and not the id of an open session of this thread.
  Result<SessionId> newSessionId() {
    SessionId id{};
    for (;;) {
      if (auto err = randomBytes(id); !err.ok()) return err.error();
      if (!isZero(id) && !sessions.contains(id)) return id;
    }
  }

  void touch(ServerSession& session, MonoTime at) {
    session.lastSeen = at;
    byAge.splice(byAge.end(), byAge, session.place);
  }

  void handleProbe(const probeHeader& probe, const Ipv4Endpoint& from, const LocalAddress& local,
                   MonoTime at) {
    auto it = sessions.find(probe.session);
    if (it == sessions.end()) return refuse(Refusal::unknownSession, "probe", from, at);
    ServerSession& session = it->second;
    if (session.peer != from || session.nonce != probe.nonce) {
      return refuse(Refusal::unknownSession, "probe", from, at, [&] {
        return std::string(session.peer != from ? ": the session belongs to another sender"
                                                : ": another nonce");
      });
    }
    touch(session, at);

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
      outbox.push_back(UdpServerSocket::Outgoing{copy, to, from});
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
    std::size_t ended = 0;
    const double wallMillis = static_cast<double>(unixMillis(now()));
    const double skewMillis = static_cast<double>(server.config.maxSkew.count()) * 1000.0;
    std::unique_lock lock(server.helloMu, std::defer_lock);
    while (!byAge.empty() && ended < kExpiryStep) {
      auto it = sessions.find(byAge.front());
      if (at - it->second.lastSeen < server.config.idleTimeout) break;
      if (!lock.owns_lock()) lock.lock();
      const ServerSession& session = it->second;
      server.live.erase(session.hello);
      if (auto held = server.perAddress.find(addressKey(session.peer));
          held != server.perAddress.end() && --held->second == 0) {
        server.perAddress.erase(held);
      }
      const double forgetAfter = std::bit_cast<double>(session.hello.epochBits) + skewMillis;
      if (forgetAfter >= wallMillis && server.spent.insert(session.hello).second) {
        server.spentUntil.emplace_back(session.hello, forgetAfter);
      }
      logLine("session " + hexOf(it->first) + " for " + session.peer.text() + " expired");
      byAge.pop_front();
      sessions.erase(it);
      ++ended;
    }
    if (lock.owns_lock()) {
      forgetSpentHellos(wallMillis);
      server.sessionsOpen.store(server.live.size());
    }
  }

  // Under helloMu: forgets spent hellos whose epoch has left the window, and the oldest beyond
  // maxSessions of them; a few at a time, like expiry.
  void forgetSpentHellos(double wallMillis) {
    auto& order = server.spentUntil;
    for (std::size_t n = 0;
         n < 4 * kExpiryStep && !order.empty() &&
         (order.front().second < wallMillis || order.size() > server.config.maxSessions);
         ++n) {
      server.spent.erase(order.front().first);
      order.pop_front();
    }
  }

  // When the oldest session falls idle, if any.
  std::optional<MonoTime> nextExpiry() const {
    if (byAge.empty()) return std::nullopt;
    return sessions.find(byAge.front())->second.lastSeen + server.config.idleTimeout;
  }

  Status serve() {
    std::vector<std::vector<std::uint8_t>> buffers(kBatch,
                                                   std::vector<std::uint8_t>(kReceiveBufferSize));
    std::vector<UdpServerSocket::Slot> slots(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) slots[i].buffer = buffers[i];
    // Spent hellos are also forgotten while no session ends.
    MonoTime nextForget = monoNow() + 1s;
    for (;;) {
      // Expiry may come a few milliseconds late; a delayed echo may not.
      std::optional<MonoTime> deadline = nextExpiry();
      if (!deadline || nextForget < *deadline) deadline = nextForget;
      auto precision = UdpServerSocket::Deadline::coarse;
      if (!delayed.empty() && delayed.front().due < *deadline) {
        deadline = delayed.front().due;
        precision = UdpServerSocket::Deadline::exact;
      }
      auto received = socket->receiveBatch(slots, deadline, precision);
      const MonoTime at = monoNow();
      if (received) {
        refreshKey();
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
      sendDueEchoes(monoNow());
      // More sessions due than one step ends leave nextExpiry() in the past: the next pass of
      // the loop comes at once, after what has arrived meanwhile.
      expireSome(at);
      if (at >= nextForget) {
        std::lock_guard lock(server.helloMu);
        forgetSpentHellos(static_cast<double>(unixMillis(now())));
        nextForget = at + 1s;
      }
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
                                                         SecretBytes key, ServerLog* log) {
  auto state = std::make_unique<State>();
  state->config = config;
  state->config.threads = std::max(1u, config.threads);
  state->maxPerAddress = config.maxPerAddress > 0
                             ? config.maxPerAddress
                             : std::max<std::size_t>(1, (config.maxSessions + 7) / 8);
  state->live.reserve(config.maxSessions);
  state->perAddress.reserve(config.maxSessions);
  state->spent.reserve(config.maxSessions);
  const UdpServerSocket::BindOptions bindOptions{state->config.threads > 1};
  Ipv4Endpoint listen = config.listen;
  for (unsigned i = 0; i < state->config.threads; ++i) {
    auto socket = UdpServerSocket::bind(listen, bindOptions);
    if (!socket) return socket.error();
    // The later sockets of a group join the port the first one got.
    listen.port = (*socket)->localEndpoint().port;
    state->workers.push_back(std::make_unique<State::Worker>(*state, std::move(*socket)));
  }
  state->key =
      std::make_shared<const PacketKey>(std::span<const std::uint8_t>(key.data(), key.size()));
  key.wipe();
  state->log = log;
  return std::unique_ptr<ProbeServer>(new ProbeServer(std::move(state)));
}

Ipv4Endpoint ProbeServer::localEndpoint() const {
  return state_->workers.front()->socket->localEndpoint();
}

Status ProbeServer::serve(const ContextPtr& stop) {
  State& s = *state_;
  std::vector<UdpServerSocket*> sockets;
  for (auto& w : s.workers) sockets.push_back(w->socket.get());
  const auto wakeAll = [sockets] {
    for (auto* socket : sockets) socket->wake();
  };
  const auto wakeOnStop = stop->doneSignal().subscribe(wakeAll);

  std::vector<Status> failures(s.workers.size());
  {
    std::vector<JoiningThread> helpers;
    for (std::size_t i = 1; i < s.workers.size(); ++i) {
      helpers.emplace_back([&, i] {
        failures[i] = s.workers[i]->serve();
        // One thread's socket failing for good ends the others too.
        if (!failures[i].ok()) wakeAll();
      });
    }
    failures[0] = s.workers[0]->serve();
    if (!failures[0].ok()) wakeAll();
  }
  for (auto& f : failures) {
    if (!f.ok()) return f;
  }
  return Status();
}

void ProbeServer::handleDatagram(std::span<const std::uint8_t> datagram, const Ipv4Endpoint& from) {
  State::Worker& w = *state_->workers.front();
  w.refreshKey();
  w.handle(datagram, from, LocalAddress{}, monoNow());
  w.flushReplies();
  w.datagramsReceived.fetch_add(1);
}

ServerStats ProbeServer::stats() const { return state_->totals(); }

void ProbeServer::replaceKey(SecretBytes key) {
  auto fresh =
      std::make_shared<const PacketKey>(std::span<const std::uint8_t>(key.data(), key.size()));
  key.wipe();
  std::lock_guard lock(state_->keyMu);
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
