// A small PRT1 client for the probe server's tests: fixed keys, packet headers and a loopback
// socket that sends raw datagrams and reads whole replies.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/udp_server.h"
#include "protocol/packet.h"

namespace vantor::testing_client {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kKeyText = "test-key-0123456789abcdef";
inline const std::span<const std::uint8_t> kKeyBytes(
    reinterpret_cast<const std::uint8_t*>(kKeyText.data()), kKeyText.size());
inline const PacketKey kKey(kKeyBytes);
inline const std::string kOtherKeyText = "test-key-0123456789abcdeX";
inline const PacketKey kOtherKey(std::span<const std::uint8_t>(
    reinterpret_cast<const std::uint8_t*>(kOtherKeyText.data()), kOtherKeyText.size()));
inline constexpr auto kGenerous = 10s;  // bound of every wait for something that must happen

inline double wallMillis() { return static_cast<double>(unixMillis(now())); }

inline Nonce nonceOf(std::uint8_t seed) {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed + i);
  return n;
}

inline probeHeader helloHeader(const Nonce& nonce, double epoch) {
  probeHeader h;
  h.type = packetHello;
  h.nonce = nonce;
  h.epoch = epoch;
  return h;
}

inline probeHeader probeHeaderOf(const SessionId& session, const Nonce& nonce,
                                 std::uint32_t sequence) {
  probeHeader h;
  h.type = packetProbe;
  h.session = session;
  h.nonce = nonce;
  h.sequence = sequence;
  h.mono = 1000.25 + sequence;
  h.epoch = 1.7e12 + sequence;
  return h;
}

// A client socket on 127.0.0.1 that sends raw datagrams and reads whole replies.
class TestClient {
 public:
  explicit TestClient(Ipv4Endpoint server) : server_(server) {
    auto bound = UdpServerSocket::bind(Ipv4Endpoint{{127, 0, 0, 1}, 0});
    if (!bound) ADD_FAILURE() << bound.error().message;
    socket_ = std::move(*bound);
  }

  void send(std::span<const std::uint8_t> datagram) {
    auto err = socket_->sendTo(datagram, server_);
    EXPECT_TRUE(err.ok()) << err.error().message;
  }

  // The next datagram from the server, or nothing when none comes within `wait`.
  std::optional<Bytes> receive(Nanos wait = kGenerous) {
    Bytes buffer(4096);
    for (;;) {
      auto got = socket_->receiveFrom(buffer, monoNow() + wait);
      if (!got) return std::nullopt;
      if (got->from != server_) continue;
      buffer.resize(got->size);
      return buffer;
    }
  }

  // Asserts that nothing from the server is waiting; call once the server has handled the
  // requests in question, since it answers while handling.
  void expectNothing(const std::string& why) {
    auto extra = receive(30ms);
    EXPECT_FALSE(extra.has_value()) << why << ": got " << extra->size() << " bytes";
  }

  // Sends a hello made with `key` and returns the session id of the hello reply (all zero on
  // failure).
  SessionId open(const Nonce& nonce, double epoch, const PacketKey& key = kKey) {
    send(makeProbePacket(kHelloSize, key, helloHeader(nonce, epoch)));
    auto reply = receive();
    if (!reply) {
      ADD_FAILURE() << "no hello reply";
      return {};
    }
    return readProbePacket(*reply, key).header.session;
  }

  // Opens a session as a client does: the hello, then a first probe (sequence 1), whose echo
  // must come; returns the session id (all zero on failure).
  SessionId openSession(const Nonce& nonce, double epoch) {
    const SessionId id = open(nonce, epoch);
    send(makeProbePacket(kProbeSize, kKey, probeHeaderOf(id, nonce, 1)));
    auto echo = receive();
    if (!echo || readProbePacket(*echo, kKey).header.type != packetEcho) {
      ADD_FAILURE() << "no echo of the first probe";
      return {};
    }
    return id;
  }

  Ipv4Endpoint local() const { return socket_->localEndpoint(); }

 private:
  Ipv4Endpoint server_;
  std::unique_ptr<UdpServerSocket> socket_;
};

}  // namespace vantor::testing_client
