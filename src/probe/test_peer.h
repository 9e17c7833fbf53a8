// For tests: a small PRT1 peer on 127.0.0.1 that answers each request as the test tells it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/udp_socket.h"
#include "protocol/packet.h"

namespace vantor::testing_peer {

using Bytes = std::vector<std::uint8_t>;

// Waits, with a generous bound on the real clock, until `done` holds.
template <class F>
bool eventually(F done, Nanos limit = std::chrono::seconds(10)) {
  const MonoTime end = monoNow() + limit;
  while (monoNow() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// One datagram to send back, `delay` after the request arrived.
struct Reply {
  Bytes bytes;
  Nanos delay{0};
};

// A request as the peer saw it: its bytes, its sender, its arrival (on the peer's clock) and its
// parse under the peer's key.
struct Request {
  Bytes bytes;
  Ipv4Endpoint from;
  MonoTime at;
  ParsedPacket parsed;
};

// Decides the replies to one request; `index` counts the requests of the same packet type
// received before this one.
using Responder = std::function<std::vector<Reply>(const Request& request, int index)>;

// The header of a well-formed hello reply to `hello` with session id `session`.
inline probeHeader helloReplyHeader(const probeHeader& hello, const SessionId& session) {
  probeHeader h;
  h.type = packetHelloReply;
  h.session = session;
  h.nonce = hello.nonce;
  h.epoch = hello.epoch;
  return h;
}

// The header of a well-formed echo of `probe`.
inline probeHeader echoHeader(const probeHeader& probe) {
  probeHeader h = probe;
  h.type = packetEcho;
  return h;
}

inline const SessionId kSession = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                                   0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};

// Answers as an honest server does: a hello reply with kSession, and an echo per probe.
inline Responder honest(const Bytes& key) {
  auto packetKey = std::make_shared<const PacketKey>(key);
  return [packetKey](const Request& r, int) -> std::vector<Reply> {
    if (!r.parsed.ok) return {};
    if (r.parsed.header.type == packetHello) {
      return {
          {makeProbePacket(kHelloSize, *packetKey, helloReplyHeader(r.parsed.header, kSession))}};
    }
    return {{makeProbePacket(kProbeSize, *packetKey, echoHeader(r.parsed.header))}};
  };
}

// Answers hellos as an honest server does and nothing else: a test that wants echoes sends them
// itself with Peer::send.
inline Responder helloOnly(const Bytes& key) {
  return [answer = honest(key)](const Request& r, int index) -> std::vector<Reply> {
    if (r.parsed.header.type != packetHello) return {};
    return answer(r, index);
  };
}

class Peer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port) and serves until destroyed. Arrivals are read on
  // `clock`; replies are delayed on the real clock.
  Peer(const Bytes& key, Responder respond, std::uint16_t port = 0, Clock& clock = realClock())
      : key_(key), respond_(std::move(respond)), clock_(clock) {
    auto bound = UdpSocket::bind(Ipv4Endpoint{{127, 0, 0, 1}, port});
    if (!bound.ok()) {
      ADD_FAILURE() << bound.error().message;
      std::abort();
    }
    socket_ = std::move(*bound);
    thread_ = JoiningThread([this] { run(); });
  }
  ~Peer() {
    socket_->close();
    thread_.join();
  }

  std::uint16_t port() const { return socket_->localEndpoint().port; }

  // Sends `bytes` from the peer's socket to the sender of `request`, at once.
  void send(const Bytes& bytes, const Request& request) {
    static_cast<void>(socket_->sendTo(bytes, request.from));
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::vector<Request> requestsOfType(std::uint8_t type) const {
    std::vector<Request> out;
    for (const Request& r : requests()) {
      if (r.bytes.size() > 4 && r.bytes[4] == type) out.push_back(r);
    }
    return out;
  }

 private:
  struct Due {
    MonoTime at;
    Bytes bytes;
    Ipv4Endpoint to;
  };

  void run() {
    Bytes buf(4096);
    std::vector<Due> queue;
    int counts[256] = {};
    for (;;) {
      std::optional<MonoTime> wakeAt;
      for (const Due& d : queue) wakeAt = wakeAt ? std::min(*wakeAt, d.at) : d.at;
      auto got = socket_->receiveFrom(buf, wakeAt);
      const MonoTime now = monoNow();
      if (!got.ok() && got.error().kind == ErrorKind::closed) return;
      if (got.ok()) {
        Request r{Bytes(buf.begin(), buf.begin() + got->size), got->from, clock_.monoNow(), {}};
        r.parsed = readProbePacket(r.bytes, key_);
        const int type = r.bytes.size() > 4 ? r.bytes[4] : 0;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
        }
        for (Reply& reply : respond_(r, counts[type]++)) {
          queue.push_back(Due{now + reply.delay, std::move(reply.bytes), got->from});
        }
      }
      std::stable_sort(queue.begin(), queue.end(),
                       [](const Due& a, const Due& b) { return a.at < b.at; });
      while (!queue.empty() && queue.front().at <= monoNow()) {
        // A reply that cannot be sent is lost, as it would be on the network.
        static_cast<void>(socket_->sendTo(queue.front().bytes, queue.front().to));
        queue.erase(queue.begin());
      }
    }
  }

  const PacketKey key_;
  Responder respond_;
  Clock& clock_;
  std::unique_ptr<UdpSocket> socket_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
  JoiningThread thread_;
};

}  // namespace vantor::testing_peer
