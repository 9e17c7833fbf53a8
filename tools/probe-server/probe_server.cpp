// The PRT1 probe server's session table, request handling and serving loop.
#include "probe_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/crypto.h"
#include "protocol/packet.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Longer datagrams arrive truncated to this and are dropped; every PRT1 packet fits.
constexpr std::size_t kReceiveBufferSize = 2048;
// Delayed echoes waiting for their time; beyond this the echo is dropped, so that a flood of
// probes with a long --echo-delay-ms cannot grow memory without bound.
constexpr std::size_t kMaxQueuedEchoes = 4096;

// A repeat of the same hello from the same address gets the session that the first one made.
using HelloKey = std::tuple<std::array<std::uint8_t, 4>, std::uint16_t, Nonce, std::uint64_t>;

HelloKey helloKeyOf(const Ipv4Endpoint& peer, const probeHeader& hello) {
  return {peer.address, peer.port, hello.nonce, std::bit_cast<std::uint64_t>(hello.epoch)};
}

struct ServerSession {
  Ipv4Endpoint peer;
  Nonce nonce{};
  HelloKey hello;
  MonoTime lastSeen;
};

struct DelayedEcho {
  MonoTime due;
  std::uint64_t order = 0;  // keeps echoes due at the same instant in arrival order
  std::vector<std::uint8_t> bytes;
  Ipv4Endpoint to;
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

// splitmix64: small, fast and the same on every platform, so that a seed repeats a run.
std::uint64_t nextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

struct ProbeServer::State {
  ServerConfig config;
  std::optional<PacketKey> packetKey;  // keyed once, for every datagram
  std::ostream* log = nullptr;
  std::unique_ptr<UdpServerSocket> socket;

  // Touched only by the serving thread.
  std::map<SessionId, ServerSession> sessions;
  std::map<HelloKey, SessionId> sessionOfHello;
  std::vector<DelayedEcho> delayed;  // a heap under LaterFirst: the front is due first
  std::uint64_t delayedOrder = 0;
  std::uint64_t hellosDropped = 0;
  std::uint64_t echoesCounted = 0;
  std::uint64_t dropState = 0;

  // Written by the serving thread, read by any.
  std::atomic<std::uint64_t> datagramsReceived{0};
  std::atomic<std::uint64_t> hellosAnswered{0};
  std::atomic<std::uint64_t> echoesSent{0};
  std::atomic<std::uint64_t> sessionsOpen{0};

  void logLine(const std::string& line) {
    if (log != nullptr) *log << line << std::endl;
  }

  void sendReply(std::span<std::uint8_t> bytes, const Ipv4Endpoint& to) {
    // A reply that cannot be sent now is lost, as the network could lose it.
    (void)socket->sendTo(bytes, to);
  }

  void finishReply(std::span<std::uint8_t> bytes) {
    if (config.corruptMac) bytes[kMacOffset] ^= 0x01;
  }

  void handle(std::span<const std::uint8_t> data, const Ipv4Endpoint& from, MonoTime at) {
    if (config.silent) return;
    if (data.size() != kHelloSize && data.size() != kProbeSize) return;
    const ParsedPacket parsed = readProbePacket(data, *packetKey);
    if (!parsed.ok) return;
    if (data.size() == kHelloSize && parsed.header.type == packetHello) {
      handleHello(parsed.header, from, at);
    } else if (data.size() == kProbeSize && parsed.header.type == packetProbe) {
      handleProbe(parsed.header, from, at);
    }
  }

  void handleHello(const probeHeader& hello, const Ipv4Endpoint& from, MonoTime at) {
    if (!isZero(hello.session) || hello.sequence != 0 || hello.mono != 0) return;
    const double serverMillis = static_cast<double>(unixMillis(now()));
    const double skewMillis = static_cast<double>(config.maxSkew.count()) * 1000.0;
    if (std::fabs(hello.epoch - serverMillis) > skewMillis) return;
    if (hellosDropped < config.dropHellos) {
      ++hellosDropped;
      return;
    }

    const HelloKey helloKey = helloKeyOf(from, hello);
    SessionId id{};
    if (auto known = sessionOfHello.find(helloKey); known != sessionOfHello.end()) {
      id = known->second;
      sessions[id].lastSeen = at;
    } else {
      if (sessions.size() >= config.maxSessions) {
        logLine("hello from " + from.text() + " refused: " + std::to_string(sessions.size()) +
                " sessions open");
        return;
      }
      auto fresh = newSessionId();
      if (!fresh) {
        logLine("hello from " + from.text() +
                " refused: no random session id: " + fresh.error().message);
        return;
      }
      id = *fresh;
      sessions[id] = ServerSession{from, hello.nonce, helloKey, at};
      sessionOfHello[helloKey] = id;
      sessionsOpen.store(sessions.size());
      logLine("session " + hexOf(id) + " opened for " + from.text());
    }

    probeHeader reply;
    reply.type = packetHelloReply;
    reply.session = id;
    reply.nonce = hello.nonce;
    reply.epoch = hello.epoch;
    auto bytes = makeProbePacket(kHelloSize, *packetKey, reply);
    finishReply(bytes);
    sendReply(bytes, from);
    hellosAnswered.fetch_add(1);
  }

  // 16 random bytes, not all zero and not the id of an open session.
  Result<SessionId> newSessionId() {
    SessionId id{};
    for (;;) {
      if (auto err = randomBytes(id)) return *err;
      if (!isZero(id) && !sessions.contains(id)) return id;
    }
  }

  void handleProbe(const probeHeader& probe, const Ipv4Endpoint& from, MonoTime at) {
    auto it = sessions.find(probe.session);
    if (it == sessions.end()) return;
    ServerSession& session = it->second;
    if (session.peer != from || session.nonce != probe.nonce) return;
    session.lastSeen = at;

    if (config.dropEchoPercent > 0 && nextRandom(dropState) % 100 < config.dropEchoPercent) return;
    ++echoesCounted;
    const bool late = config.lateEvery > 0 && echoesCounted % config.lateEvery == 0;
    const auto delay = late ? config.lateDelay : config.echoDelay;

    probeHeader echo = probe;
    echo.type = packetEcho;
    std::array<std::uint8_t, kProbeSize> bytes;
    writeProbePacket(bytes, *packetKey, echo);
    finishReply(bytes);
    if (delay <= 0ms) {
      sendEcho(bytes, from);
    } else if (delayed.size() < kMaxQueuedEchoes) {
      delayed.push_back(
          DelayedEcho{at + delay, delayedOrder++, {bytes.begin(), bytes.end()}, from});
      std::push_heap(delayed.begin(), delayed.end(), LaterFirst{});
    }
  }

  void sendEcho(std::span<std::uint8_t> bytes, const Ipv4Endpoint& to) {
    const int copies = config.duplicateEchoes ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      sendReply(bytes, to);
      echoesSent.fetch_add(1);
    }
  }

  void sendDueEchoes(MonoTime at) {
    while (!delayed.empty() && delayed.front().due <= at) {
      std::pop_heap(delayed.begin(), delayed.end(), LaterFirst{});
      DelayedEcho echo = std::move(delayed.back());
      delayed.pop_back();
      sendEcho(echo.bytes, echo.to);
    }
  }

  void expireSessions(MonoTime at) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (at - it->second.lastSeen < config.idleTimeout) {
        ++it;
        continue;
      }
      logLine("session " + hexOf(it->first) + " for " + it->second.peer.text() + " expired");
      sessionOfHello.erase(it->second.hello);
      it = sessions.erase(it);
    }
    sessionsOpen.store(sessions.size());
  }
};

ProbeServer::ProbeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ProbeServer::~ProbeServer() = default;

Result<std::unique_ptr<ProbeServer>> ProbeServer::create(const ServerConfig& config,
                                                         SecretBytes key, std::ostream* log) {
  auto socket = UdpServerSocket::bind(config.listen);
  if (!socket) return socket.error();
  auto state = std::make_unique<State>();
  state->config = config;
  state->packetKey.emplace(std::span<const std::uint8_t>(key.data(), key.size()));
  key.wipe();
  state->log = log;
  state->socket = std::move(*socket);
  state->dropState = config.seed;
  return std::unique_ptr<ProbeServer>(new ProbeServer(std::move(state)));
}

Ipv4Endpoint ProbeServer::localEndpoint() const { return state_->socket->localEndpoint(); }

MaybeError ProbeServer::serve(const ContextPtr& stop) {
  State& s = *state_;
  UdpServerSocket* socket = s.socket.get();
  const auto wakeOnStop = stop->doneSignal().subscribe([socket] { socket->wake(); });
  // Expiry is checked a few times per idle period, so that a session ends at most a quarter
  // period late.
  const Nanos sweepEvery = std::clamp<Nanos>(s.config.idleTimeout / 4, 100ms, 5s);
  MonoTime nextSweep = monoNow() + sweepEvery;
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);

  for (;;) {
    // The sweep may come a few milliseconds late; a delayed echo may not.
    MonoTime deadline = nextSweep;
    auto precision = UdpServerSocket::Deadline::coarse;
    if (!s.delayed.empty() && s.delayed.front().due < deadline) {
      deadline = s.delayed.front().due;
      precision = UdpServerSocket::Deadline::exact;
    }
    auto received = socket->receiveFrom(buffer, deadline, precision);
    const MonoTime at = monoNow();
    if (received) {
      if (!received->truncated) {
        s.handle(std::span<const std::uint8_t>(buffer.data(), received->size), received->from, at);
      }
      s.datagramsReceived.fetch_add(1);
    } else if (received.error().kind == ErrorKind::closed) {
      return std::nullopt;
    } else if (received.error().kind != ErrorKind::timeout &&
               received.error().kind != ErrorKind::refused) {
      return received.error();
    }
    s.sendDueEchoes(monoNow());
    if (at >= nextSweep) {
      s.expireSessions(at);
      nextSweep = at + sweepEvery;
    }
  }
}

void ProbeServer::handleDatagram(std::span<const std::uint8_t> datagram, const Ipv4Endpoint& from) {
  state_->handle(datagram, from, monoNow());
  state_->datagramsReceived.fetch_add(1);
}

ServerStats ProbeServer::stats() const {
  return ServerStats{state_->datagramsReceived.load(), state_->hellosAnswered.load(),
                     state_->echoesSent.load(), state_->sessionsOpen.load()};
}

}  // namespace vantor
