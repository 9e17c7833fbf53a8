// libFuzzer target: the probe server's handling of any sequence of datagrams from two peers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "platform/wipe.h"
#include "probe_server.h"
#include "protocol/packet.h"

namespace {

const std::uint8_t kKeyBytes[] = "fuzzing-key-0123456789abcdef";
const std::span<const std::uint8_t> kKeySpan(kKeyBytes, sizeof kKeyBytes - 1);
const vantor::PacketKey kKey(kKeySpan);
const vantor::Ipv4Endpoint kLoopbackAny{{127, 0, 0, 1}, 0};

void check(bool condition) {
  if (!condition) std::abort();
}

// The two clients whose replies are read; they live for the whole fuzzing run.
struct Peers {
  std::unique_ptr<vantor::UdpSocket> peers[2];
};

Peers& rig() {
  static Peers* r = [] {
    auto* made = new Peers;
    for (auto& peer : made->peers) {
      auto socket = vantor::UdpSocket::bind(kLoopbackAny);
      check(socket.ok());
      peer = std::move(*socket);
    }
    return made;
  }();
  return *r;
}

// A cursor over the input that reads zeros past its end.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (out.size() < n && at < size) out.push_back(data[at++]);
    return out;
  }
};

}  // namespace

// The input's first byte chooses the fault switches (bit 0 duplicate echoes, bit 1 corrupt
// MACs, bit 2 silence, bit 3 drop the first hello, bits 4-5 drop 0, 10, 50 or 100 % of the
// echoes). The rest is a list of requests. Each starts with a mode byte: bit 0 picks the peer;
// bits 1-2 pick raw bytes (0), a hello with the current epoch (1), a probe of the last session
// the server gave this peer (2) or a probe of the other peer's session (3); bit 3 reseals a
// raw datagram with the right MAC. Every request must get at most one reply (two with
// duplicate echoes, none from a silent server), of its own size, authenticated with the key
// (once the corrupted bit is put back), and sent to the asking peer only.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Peers& r = rig();
  // A fresh server per input, so that sessions of earlier inputs do not fill its table.
  Input in{data, size};
  const std::uint8_t faults = in.byte();
  static constexpr unsigned kDropPercents[] = {0, 10, 50, 100};
  vantor::ServerConfig config;
  config.listen = kLoopbackAny;
  config.maxSessions = 8;
  config.duplicateEchoes = (faults & 1) != 0;
  config.corruptMac = (faults & 2) != 0;
  config.silent = (faults & 4) != 0;
  config.dropHellos = (faults >> 3) & 1;
  config.dropEchoPercent = kDropPercents[(faults >> 4) & 3];
  auto server = vantor::ProbeServer::create(
      config, vantor::SecretBytes(kKeySpan.data(), kKeySpan.size()), nullptr);
  check(server.ok());
  vantor::SessionId sessions[2]{};
  vantor::Nonce nonces[2]{};
  std::vector<std::uint8_t> reply(2048);

  for (int requests = 0; !in.done() && requests < 64; ++requests) {
    const std::uint8_t mode = in.byte();
    const int peer = mode & 1;
    const int kind = (mode >> 1) & 3;
    std::vector<std::uint8_t> datagram;
    vantor::probeHeader header;
    if (kind == 0) {
      const std::size_t length = (std::size_t{in.byte()} << 8 | in.byte()) % 1400;
      datagram = in.bytes(length);
      if ((mode & 8) != 0 && datagram.size() >= vantor::kHelloSize) {
        const auto digest = kKey.macOf(datagram);
        std::memcpy(datagram.data() + vantor::kMacOffset, digest.data(), 16);
      }
    } else if (kind == 1) {
      header.type = vantor::packetHello;
      const auto nonce = in.bytes(header.nonce.size());
      std::copy(nonce.begin(), nonce.end(), header.nonce.begin());
      header.epoch = static_cast<double>(vantor::unixMillis(vantor::now()));
      nonces[peer] = header.nonce;
      datagram = vantor::makeProbePacket(vantor::kHelloSize, kKey, header);
    } else {
      const int owner = kind == 2 ? peer : 1 - peer;
      header.type = vantor::packetProbe;
      header.session = sessions[owner];
      header.nonce = nonces[owner];
      header.sequence = in.byte();
      header.mono = in.byte();
      header.epoch = in.byte();
      datagram = vantor::makeProbePacket(vantor::kProbeSize, kKey, header);
    }

    const vantor::Ipv4Endpoint from = r.peers[peer]->localEndpoint();
    (*server)->handleDatagram(datagram, from);

    int replies = 0;
    for (;;) {
      auto got = r.peers[peer]->receiveFrom(reply, vantor::monoNow());
      if (!got) break;
      ++replies;
      check(!got->truncated && got->size == datagram.size());
      const std::span<const std::uint8_t> received(reply.data(), got->size);
      if (config.corruptMac) {
        check(!vantor::readProbePacket(received, kKey).ok);
        reply[vantor::kMacOffset] ^= 0x01;
      }
      const auto parsed = vantor::readProbePacket(received, kKey);
      check(parsed.ok);
      if (parsed.header.type == vantor::packetHelloReply) sessions[peer] = parsed.header.session;
    }
    check(replies <= (config.silent ? 0 : config.duplicateEchoes ? 2 : 1));
    check(!r.peers[1 - peer]->receiveFrom(reply, vantor::monoNow()).ok());
  }
  return 0;
}
