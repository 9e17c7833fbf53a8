// The round-trip floor: a bare UDP ping-pong with blocking sockets and the monotonic clock.
//
//   pingpong server PORT [DELAY_MS]   echo every datagram on 127.0.0.1:PORT (0: any free port),
//                                     DELAY_MS after it arrived; prints "listening PORT" first
//   pingpong client PORT COUNT [INTERVAL_MS [SIZE]]
//                                     COUNT round trips of SIZE bytes (default 1200), one every
//                                     INTERVAL_MS (default 200) on an absolute grid; prints one
//                                     line per round: the round-trip time ("lost" for none) and
//                                     how late the send was after its grid point, both in
//                                     microseconds
//
// With --prt1 as the last argument (and the key in PROBE_TOKEN), both ends do the work that the
// probe protocol's design asks of any client and server, and nothing else: the client builds
// and authenticates a 1200-byte PRT1 probe after its send instant, and a second thread, blocked
// in recv, takes each reply's arrival instant and verifies it, as the client's receive loop
// does; the server verifies each probe and answers with an authenticated echo. It shows how
// much of the client's distance from the bare floor the design itself accounts for.
//
// It runs on Linux only and talks to 127.0.0.1 only: it is a measuring instrument for
// scripts/bench, not part of the product.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/packet.h"

namespace {

constexpr long kMaxCount = 100000;
constexpr long kMaxIntervalMs = 10000;
constexpr long kMaxDelayMs = 60000;

std::int64_t monoNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t nanos) {
  timespec ts{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool parseNumber(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

sockaddr_in loopback(long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket connected to 127.0.0.1:`port`; -1 (with the reason printed) on failure.
int connectedSocket(long port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in peer = loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    std::perror("pingpong: connect");
    return -1;
  }
  return fd;
}

int serve(long port, long delayMs, const vantor::PacketKey* key) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("pingpong: bind");
    return 1;
  }
  socklen_t len = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  std::printf("listening %u\n", ntohs(self.sin_port));
  std::fflush(stdout);
  std::vector<unsigned char> buffer(2048);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("pingpong: recvfrom");
      return 1;
    }
    if (key != nullptr) {
      vantor::ParsedPacket probe =
          vantor::readProbePacket({buffer.data(), static_cast<size_t>(n)}, *key);
      if (!probe.ok || probe.header.type != vantor::packetProbe) continue;
      probe.header.type = vantor::packetEcho;
      std::array<std::uint8_t, vantor::kProbeSize> echo;
      vantor::writeProbePacket(echo, *key, probe.header);
      sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      continue;
    }
    if (delayMs > 0) sleepUntil(monoNanos() + delayMs * 1'000'000);
    sendto(fd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
           fromLen);
  }
}

int ping(long port, long count, long intervalMs, long size) {
  const int fd = connectedSocket(port);
  if (fd < 0) return 1;
  // A reply later than 2 s counts as lost, as the client's probes do.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<unsigned char> out(static_cast<size_t>(size), 0x5a);
  std::vector<unsigned char> in(2048);
  const std::int64_t interval = intervalMs * 1'000'000;
  std::int64_t due = monoNanos();
  // Round -1 is not printed: like the client's handshake, it finds the route and wakes the
  // peer before anything is measured.
  for (long i = -1; i < count; ++i) {
    std::memcpy(out.data(), &i, sizeof i);
    const std::int64_t sent = monoNanos();
    const double late = static_cast<double>(sent - due) / 1000.0;
    if (send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
      if (i >= 0) std::printf("lost %.3f\n", late);
    } else {
      bool answered = false;
      for (;;) {
        const ssize_t n = recv(fd, in.data(), in.size(), 0);
        if (n < 0) break;  // the time-out: this one is lost
        long seq = -1;
        if (n >= static_cast<ssize_t>(sizeof seq)) std::memcpy(&seq, in.data(), sizeof seq);
        if (seq == i) {
          answered = true;
          break;
        }
        // A late reply to an earlier round is skipped.
      }
      const std::int64_t received = monoNanos();
      if (i >= 0 && answered) {
        std::printf("%.3f %.3f\n", static_cast<double>(received - sent) / 1000.0, late);
      } else if (i >= 0) {
        std::printf("lost %.3f\n", late);
      }
    }
    due += interval;
    const std::int64_t t = monoNanos();
    // Missed grid points are dropped, not caught up, like the client's ticker.
    while (due <= t) due += interval;
    sleepUntil(due);
  }
  std::fflush(stdout);
  return 0;
}

// The --prt1 client: the main thread keeps the grid and sends; a second thread receives.
int pingPrt1(long port, long count, long intervalMs, const vantor::PacketKey& key) {
  const int fd = connectedSocket(port);
  if (fd < 0) return 1;
  // Round r (0 is the unprinted first one) goes out with sequence number r.
  const auto rounds = static_cast<std::size_t>(count) + 1;
  const auto sentAt = std::make_unique<std::atomic<std::int64_t>[]>(rounds);
  const auto gotAt = std::make_unique<std::atomic<std::int64_t>[]>(rounds);
  std::vector<double> late(rounds, 0);
  std::thread reader([&] {
    std::vector<unsigned char> in(2048);
    for (;;) {
      const ssize_t n = recv(fd, in.data(), in.size(), 0);
      const std::int64_t at = monoNanos();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the socket was shut down: the run is over
      const vantor::ParsedPacket echo =
          vantor::readProbePacket({in.data(), static_cast<size_t>(n)}, key);
      if (!echo.ok || echo.header.type != vantor::packetEcho) continue;
      if (echo.header.sequence < rounds) gotAt[echo.header.sequence].store(at);
    }
  });

  const std::int64_t interval = intervalMs * 1'000'000;
  std::int64_t due = monoNanos();
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::int64_t sent = monoNanos();
    late[r] = static_cast<double>(sent - due) / 1000.0;
    sentAt[r].store(sent);
    vantor::probeHeader header;
    header.type = vantor::packetProbe;
    header.sequence = static_cast<std::uint32_t>(r);
    std::array<std::uint8_t, vantor::kProbeSize> probe;
    vantor::writeProbePacket(probe, key, header);
    if (send(fd, probe.data(), probe.size(), 0) != static_cast<ssize_t>(probe.size())) {
      sentAt[r].store(0);
    }
    due += interval;
    const std::int64_t t = monoNanos();
    while (due <= t) due += interval;
    sleepUntil(r + 1 < rounds ? due : t + 2'000'000'000);  // the last reply may take 2 s
  }
  shutdown(fd, SHUT_RD);
  reader.join();
  close(fd);
  for (std::size_t r = 1; r < rounds; ++r) {
    const std::int64_t rtt = gotAt[r].load() - sentAt[r].load();
    if (sentAt[r].load() != 0 && gotAt[r].load() != 0 && rtt >= 0 && rtt <= 2'000'000'000) {
      std::printf("%.3f %.3f\n", static_cast<double>(rtt) / 1000.0, late[r]);
    } else {
      std::printf("lost %.3f\n", late[r]);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --prt1 comes last; the key is read only then, and must be there.
  std::optional<vantor::PacketKey> key;
  if (argc >= 2 && std::string_view(argv[argc - 1]) == "--prt1") {
    const char* token = std::getenv("PROBE_TOKEN");
    if (token == nullptr || *token == '\0') {
      std::fputs("pingpong: --prt1 needs the key in PROBE_TOKEN\n", stderr);
      return 2;
    }
    key.emplace(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token),
                                              std::strlen(token)));
    --argc;
  }
  long port = 0, count = 0, intervalMs = 200, size = 1200, delayMs = 0;
  if (argc >= 3 && std::strcmp(argv[1], "server") == 0 && argc <= 4 &&
      parseNumber(argv[2], 0, 65535, port) &&
      (argc < 4 || parseNumber(argv[3], 0, kMaxDelayMs, delayMs))) {
    return serve(port, delayMs, key ? &*key : nullptr);
  }
  if (argc >= 4 && std::strcmp(argv[1], "client") == 0 && argc <= 6 &&
      parseNumber(argv[2], 1, 65535, port) && parseNumber(argv[3], 1, kMaxCount, count) &&
      (argc < 5 || parseNumber(argv[4], 1, kMaxIntervalMs, intervalMs)) &&
      (argc < 6 || parseNumber(argv[5], 8, 1472, size))) {
    if (key) return pingPrt1(port, count, intervalMs, *key);
    return ping(port, count, intervalMs, size);
  }
  std::fputs(
      "usage: pingpong server PORT [DELAY_MS] [--prt1]\n"
      "       pingpong client PORT COUNT [INTERVAL_MS [SIZE]] [--prt1]\n",
      stderr);
  return 2;
}
