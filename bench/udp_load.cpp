// udp_load: the load generator and the flooder of the probe server's capacity benchmark. It
// speaks PRT1 and, to drive Debian's `irtt server --hmac` side by side, irtt's own protocol.
//
//   udp_load load  --proto prt1|irtt --server ADDR:PORT --sessions N [--rate PER_S]
//                  [--warmup S] [--seconds S] [--fresh K] [--watch-pid PID] [--source A.B.C]
//       opens N sessions, each from its own socket on its own loopback address (A.B.C.0/16
//       onwards, default 127.1.0), sends each a 1200-byte probe PER_S times a second (default
//       5) on an even schedule, counts the probes sent in the measuring window (after WARMUP
//       seconds, for SECONDS seconds) and their echoes within 2 s, and prints one JSON object.
//       With --fresh K, K new clients each try to open a session during the window, by the
//       client's own rule (the same hello every 400 ms for up to 5 s), and count when a probe
//       of the session is echoed (up to 3 probes, 400 ms apart). With --watch-pid, the
//       server's CPU time over the window and its resident memory are read from /proc, and
//       the system's count of datagrams dropped at full receive buffers over the window.
//   udp_load flood --proto prt1|irtt --kind KIND --server ADDR:PORT [--rate PER_S] [--seconds S]
//                  [--threads T]
//       sends PER_S datagrams a second (default 100000) for S seconds (default 10) from 2048
//       loopback addresses (127.3.0.1 onwards), from T threads (default 1). KIND is one of
//         random           random bytes, 80 or 1200 of them
//         wrong-key        hellos (irtt: open requests) authenticated with another key
//         unknown-session  1200-byte probes (irtt: echo requests) with the right key for
//                          sessions (irtt: tokens) that do not exist
//         hello            valid hellos, each with a new nonce (irtt: valid open requests)
//         replay           one valid hello (irtt: open request) sent again and again
//
// The key of both protocols is PROBE_TOKEN. Every count and time is bounded, and the server
// must be on 127.0.0.0/8: a measuring instrument for scripts/bench-capacity, Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/packet.h"

namespace {

using vantor::PacketKey;
using vantor::probeHeader;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kEchoLimit = 2 * kSecond;  // the client's own limit for an echo
constexpr std::size_t kProbeBytes = 1200;
constexpr std::size_t kSlots = 64;  // probes of one session that can be awaited at once
constexpr long kMaxSessions = 60000;
constexpr double kMaxRate = 1'000'000;
constexpr double kMaxSeconds = 600;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "udp_load: %s\n", what.c_str());
  std::exit(2);
}

std::int64_t clockNanos(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
}
std::int64_t wallNanos() { return clockNanos(CLOCK_REALTIME); }
std::int64_t monoNanos() { return clockNanos(CLOCK_MONOTONIC); }

void sleepUntil(std::int64_t monoDeadline) {
  timespec ts{static_cast<time_t>(monoDeadline / kSecond),
              static_cast<long>(monoDeadline % kSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void randomFill(void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("getrandom failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// ---- options

struct Options {
  std::string mode;
  std::string proto = "prt1";
  std::string kind;
  sockaddr_in server{};
  long sessions = 0;
  double rate = 0;
  double warmup = 2;
  double seconds = 10;
  long fresh = 0;
  long watchPid = 0;
  long threads = 1;          // flood: sending threads
  std::uint32_t source = 0;  // first source address, host order
};

sockaddr_in parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    die("bad address " + text);
  }
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port < 1 || port > 65535) die("bad port in " + text);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) die("the server must be on 127.0.0.0/8");
  return a;
}

double parseNumber(const std::string& text, double min, double max, const char* name) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(v >= min && v <= max)) {
    die(std::string("bad value for ") + name + ": " + text);
  }
  return v;
}

Options parseOptions(int argc, char** argv) {
  if (argc < 2) die("usage: udp_load load|flood --proto prt1|irtt --server ADDR:PORT ...");
  Options o;
  o.mode = argv[1];
  if (o.mode != "load" && o.mode != "flood") die("unknown mode " + o.mode);
  o.rate = o.mode == "load" ? 5 : 100000;
  o.source = o.mode == "load" ? 0x7f010000 : 0x7f030000;
  bool haveServer = false;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) die("missing value for " + name);
    const std::string value = argv[++i];
    if (name == "--proto") {
      o.proto = value;
      if (o.proto != "prt1" && o.proto != "irtt") die("unknown protocol " + value);
    } else if (name == "--kind") {
      o.kind = value;
    } else if (name == "--server") {
      o.server = parseEndpoint(value);
      haveServer = true;
    } else if (name == "--sessions") {
      o.sessions = static_cast<long>(parseNumber(value, 1, kMaxSessions, "--sessions"));
    } else if (name == "--rate") {
      o.rate = parseNumber(value, 0.1, kMaxRate, "--rate");
    } else if (name == "--warmup") {
      o.warmup = parseNumber(value, 0, kMaxSeconds, "--warmup");
    } else if (name == "--seconds") {
      o.seconds = parseNumber(value, 0.1, kMaxSeconds, "--seconds");
    } else if (name == "--fresh") {
      o.fresh = static_cast<long>(parseNumber(value, 0, 1000, "--fresh"));
    } else if (name == "--threads") {
      o.threads = static_cast<long>(parseNumber(value, 1, 8, "--threads"));
    } else if (name == "--watch-pid") {
      o.watchPid = static_cast<long>(parseNumber(value, 1, 1e9, "--watch-pid"));
    } else if (name == "--source") {
      in_addr a{};
      if (inet_pton(AF_INET, (value + ".0").c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        die("--source takes the first three parts of a 127.x.y address");
      }
      o.source = ntohl(a.s_addr);
    } else {
      die("unknown option " + name);
    }
  }
  if (!haveServer) die("--server is needed");
  if (o.mode == "load" && o.sessions == 0) die("--sessions is needed");
  if (o.mode == "flood" && o.kind.empty()) die("--kind is needed");
  return o;
}

// ---- the key and irtt's packets

std::string keyText() {
  const char* key = std::getenv("PROBE_TOKEN");
  if (key == nullptr || std::strlen(key) < 16) die("set PROBE_TOKEN to the servers' key");
  return key;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// irtt: magic (3), flags (1), HMAC-MD5 (16), then the connection token (8, little-endian) and
// the sequence number (4, little-endian) where present, then the payload. The HMAC covers the
// whole datagram with its own field zero.
constexpr std::uint8_t kIrttMagic[3] = {0x14, 0xa7, 0x5b};
constexpr std::uint8_t kFlOpen = 1, kFlReply = 2, kFlHmac = 8;
constexpr std::size_t kIrttHeader = 32;  // up to and including the sequence number

struct IrttMac {
  explicit IrttMac(std::string key) : key_(std::move(key)) {}
  void sign(std::uint8_t* data, std::size_t size) const {
    std::memset(data + 4, 0, 16);
    unsigned int len = 16;
    HMAC(EVP_md5(), key_.data(), static_cast<int>(key_.size()), data, size, data + 4, &len);
  }
  bool check(const std::uint8_t* data, std::size_t size) const {
    if (size < 20 || std::memcmp(data, kIrttMagic, 3) != 0) return false;
    std::uint8_t copy[2048];
    if (size > sizeof copy) return false;
    std::memcpy(copy, data, size);
    sign(copy, size);
    return CRYPTO_memcmp(copy + 4, data + 4, 16) == 0;
  }
  std::string key_;
};

void putVarint(std::vector<std::uint8_t>& out, std::uint64_t field, std::int64_t value) {
  auto uvarint = [&out](std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  };
  uvarint(field);
  uvarint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

// An open request for a test of 1200-byte packets every `interval`, with no timestamps and no
// received statistics: the least the server can be asked to do per echo.
std::vector<std::uint8_t> irttOpen(const IrttMac& mac, std::int64_t interval) {
  std::vector<std::uint8_t> p(kIrttMagic, kIrttMagic + 3);
  p.push_back(kFlOpen | kFlHmac);
  p.resize(20, 0);
  putVarint(p, 1, 1);                                  // protocol version
  putVarint(p, 2, 3600 * kSecond);                     // duration
  putVarint(p, 3, interval);                           // interval
  putVarint(p, 4, static_cast<int64_t>(kProbeBytes));  // length
  mac.sign(p.data(), p.size());
  return p;
}

void irttRequest(std::uint8_t* p, const IrttMac& mac, std::uint64_t token, std::uint32_t seq) {
  std::memcpy(p, kIrttMagic, 3);
  p[3] = kFlHmac;
  std::memset(p + 4, 0, kProbeBytes - 4);
  std::memcpy(p + 20, &token, 8);  // little-endian host
  std::memcpy(p + 28, &seq, 4);
  mac.sign(p, kProbeBytes);
}

// ---- sockets

int openSocket(std::uint32_t source, const sockaddr_in& server, bool blocking) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    die(std::string("bind/connect: ") + std::strerror(errno));
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

// The n-th source address from `first`, skipping .0 and .255 in the last part.
std::uint32_t sourceAddress(std::uint32_t first, long n) {
  return first + static_cast<std::uint32_t>((n / 254) << 8) +
         static_cast<std::uint32_t>(n % 254 + 1);
}

// One datagram with its kernel arrival time (wall clock).
ssize_t receiveStamped(int fd, std::uint8_t* buf, std::size_t size, std::int64_t& arrival) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[64];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  arrival = wallNanos();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      arrival = std::int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
    }
  }
  return n;
}

// ---- sessions

struct Session {
  int fd = -1;
  bool open = false;
  vantor::SessionId id{};
  vantor::Nonce nonce{};
  double helloEpoch = 0;
  std::vector<std::uint8_t> hello;
  std::uint64_t token = 0;  // irtt
  std::uint32_t sequence = 0;
  std::array<std::atomic<std::uint32_t>, kSlots> slotSeq{};
  std::array<std::atomic<std::int64_t>, kSlots> slotSent{};  // wall ns; 0 free; < 0 not counted
};

struct Protocol {
  Protocol(const std::string& name, const std::string& key, double rate)
      : irtt(name == "irtt"), key(bytesOf(key)), mac(key), interval(std::llround(kSecond / rate)) {}

  // The handshake request of a new session (the same bytes for every repeat).
  std::vector<std::uint8_t> hello(Session& s) const {
    if (irtt) return irttOpen(mac, interval);
    randomFill(s.nonce.data(), s.nonce.size());
    s.helloEpoch = std::floor(static_cast<double>(wallNanos() / 1'000'000));
    probeHeader h;
    h.type = vantor::packetHello;
    h.nonce = s.nonce;
    h.epoch = s.helloEpoch;
    return vantor::makeProbePacket(vantor::kHelloSize, key, h);
  }

  // True when `data` answers the session's hello; the session then holds its id or token.
  bool acceptReply(Session& s, const std::uint8_t* data, std::size_t size) const {
    if (irtt) {
      if (size < 28 || data[3] != (kFlOpen | kFlReply | kFlHmac) || !mac.check(data, size)) {
        return false;
      }
      std::memcpy(&s.token, data + 20, 8);
      return s.token != 0;
    }
    auto parsed = vantor::readProbePacket({data, size}, key);
    const auto& h = parsed.header;
    if (!parsed.ok || size != vantor::kHelloSize || h.type != vantor::packetHelloReply ||
        h.nonce != s.nonce || h.epoch != s.helloEpoch || h.session == vantor::SessionId{}) {
      return false;
    }
    s.id = h.session;
    return true;
  }

  void probe(std::uint8_t* out, const Session& s, std::uint32_t seq, std::int64_t sentWall) const {
    if (irtt) {
      irttRequest(out, mac, s.token, seq);
      return;
    }
    probeHeader h;
    h.type = vantor::packetProbe;
    h.session = s.id;
    h.nonce = s.nonce;
    h.sequence = seq;
    h.mono = static_cast<double>(sentWall % (1000 * kSecond)) / 1e6;
    h.epoch = std::floor(static_cast<double>(sentWall / 1'000'000));
    vantor::writeProbePacket({out, kProbeBytes}, key, h);
  }

  // The sequence number of a genuine echo of one of the session's probes.
  std::optional<std::uint32_t> echoSequence(const Session& s, const std::uint8_t* data,
                                            std::size_t size) const {
    if (size != kProbeBytes) return std::nullopt;
    if (irtt) {
      if (data[3] != (kFlReply | kFlHmac) || !mac.check(data, size)) return std::nullopt;
      std::uint64_t token;
      std::uint32_t seq;
      std::memcpy(&token, data + 20, 8);
      std::memcpy(&seq, data + 28, 4);
      if (token != s.token) return std::nullopt;
      return seq;
    }
    auto parsed = vantor::readProbePacket({data, size}, key);
    if (!parsed.ok || parsed.header.type != vantor::packetEcho || parsed.header.session != s.id ||
        parsed.header.nonce != s.nonce) {
      return std::nullopt;
    }
    return parsed.header.sequence;
  }

  bool irtt;
  PacketKey key;
  IrttMac mac;
  std::int64_t interval;
};

// ---- /proc readings of the watched server

struct ProcSample {
  double cpuSeconds = 0;
  double rssMiB = 0;
};

std::optional<ProcSample> readProc(long pid) {
  if (pid == 0) return std::nullopt;
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < text.size()) {
    const auto next = text.find(' ', pos);
    fields.push_back(text.substr(pos, next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime + stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

// The kernel's count of UDP datagrams dropped at full receive buffers, for the whole system.
long receiveBufferDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::vector<std::string> words;
    for (std::size_t pos = 5; pos < line.size();) {
      const auto next = line.find(' ', pos);
      words.push_back(line.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    if (names.empty()) {
      names = words;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
      if (names[i] == "RcvbufErrors") return std::stol(words[i]);
    }
  }
  return 0;
}

// ---- load

struct LoadResult {
  std::atomic<long> sent{0};
  std::atomic<long> sendErrors{0};
  std::atomic<long> received{0};
  std::atomic<long> late{0};  // echoes after the 2 s limit
  std::vector<std::int64_t> rtts;
  std::vector<std::pair<std::int64_t, std::int64_t>> slow;  // (sent, RTT) of RTTs over kSlowRtt
};

// Echoes slower than this are kept with their sending time, to find the moments of pauses.
constexpr std::int64_t kSlowRtt = 5'000'000;
constexpr std::size_t kSlowKept = 100000;

// Opens every session not yet open: the hello again every 400 ms, for at most `limit`.
long openSessions(std::span<Session> sessions, std::size_t first, const Protocol& proto, int epoll,
                  std::int64_t limit) {
  const std::int64_t end = monoNanos() + limit;
  std::vector<epoll_event> events(1024);
  std::uint8_t buf[2048];
  long open = 0;
  while (open < static_cast<long>(sessions.size()) && monoNanos() < end) {
    long sentNow = 0;
    for (auto& s : sessions) {
      if (s.open) continue;
      if (s.hello.empty()) s.hello = proto.hello(s);
      send(s.fd, s.hello.data(), s.hello.size(), 0);
      // Not more than a few thousand hellos at once, so that none is lost to a full buffer.
      if (++sentNow % 2000 == 0) sleepUntil(monoNanos() + 20'000'000);
    }
    const std::int64_t windowEnd = monoNanos() + 400'000'000;
    while (monoNanos() < windowEnd && open < static_cast<long>(sessions.size())) {
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const std::uint32_t index = events[i].data.u32 - static_cast<std::uint32_t>(first);
        if (index >= sessions.size()) continue;
        Session& s = sessions[index];
        std::int64_t at;
        ssize_t got;
        while ((got = receiveStamped(s.fd, buf, sizeof buf, at)) >= 0) {
          if (!s.open && proto.acceptReply(s, buf, static_cast<std::size_t>(got))) {
            s.open = true;
            ++open;
          }
        }
      }
    }
  }
  return open;
}

struct FreshResult {
  long tried = 0;
  long opened = 0;
  double slowestMs = 0;
};

// K new clients, evenly over [start, start + span): each sends its hello every 400 ms for up
// to 5 s, as the client does, from a new address of its own.
void freshClients(const Options& o, const Protocol& proto, std::int64_t start, std::int64_t span,
                  FreshResult& out) {
  std::uint8_t buf[2048];
  for (long k = 0; k < o.fresh; ++k) {
    sleepUntil(start + span * k / o.fresh);
    Session s;
    s.fd = openSocket(sourceAddress(0x7f020000, k), o.server, true);
    timeval tv{0, 50'000};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto hello = proto.hello(s);
    const std::int64_t begin = monoNanos();
    ++out.tried;
    while (!s.open && monoNanos() - begin < 5 * kSecond) {
      send(s.fd, hello.data(), hello.size(), 0);
      const std::int64_t windowEnd = monoNanos() + 400'000'000;
      while (!s.open && monoNanos() < windowEnd) {
        const ssize_t got = recv(s.fd, buf, sizeof buf, 0);
        if (got > 0 && proto.acceptReply(s, buf, static_cast<std::size_t>(got))) s.open = true;
      }
    }
    // A session counts once it echoes a probe: a hello reply alone may lead nowhere.
    bool echoed = false;
    for (std::uint32_t seq = 1; s.open && !echoed && seq <= 3; ++seq) {
      std::uint8_t packet[kProbeBytes];
      proto.probe(packet, s, seq, wallNanos());
      send(s.fd, packet, sizeof packet, 0);
      const std::int64_t windowEnd = monoNanos() + 400'000'000;
      while (!echoed && monoNanos() < windowEnd) {
        const ssize_t got = recv(s.fd, buf, sizeof buf, 0);
        echoed = got > 0 && proto.echoSequence(s, buf, static_cast<std::size_t>(got)) == seq;
      }
    }
    if (echoed) {
      ++out.opened;
      out.slowestMs = std::max(out.slowestMs, static_cast<double>(monoNanos() - begin) / 1e6);
    }
    close(s.fd);
  }
}

double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return static_cast<double>(v[std::max<std::size_t>(rank, 1) - 1]) / 1000.0;  // µs
}

int runLoad(const Options& o) {
  Protocol proto(o.proto, keyText(), o.rate);
  const auto before = readProc(o.watchPid);
  std::vector<Session> sessions(static_cast<std::size_t>(o.sessions));
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    sessions[i].fd = openSocket(sourceAddress(o.source, static_cast<long>(i)), o.server, false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, sessions[i].fd, &ev);
  }
  // A first few sessions, so that what the server sets up once is not counted per session. Memory
  // per session is the growth from then to the end of the warm-up: a server may keep no state for
  // a session until its first probe.
  const std::size_t firstFew = std::min<std::size_t>(10, sessions.size() / 10);
  const std::int64_t openStart = monoNanos();
  long open = openSessions(std::span(sessions).first(firstFew), 0, proto, epoll, 60 * kSecond);
  const auto afterFirst = readProc(o.watchPid);
  open += openSessions(std::span(sessions).subspan(firstFew), firstFew, proto, epoll, 60 * kSecond);
  const double openSeconds = static_cast<double>(monoNanos() - openStart) / 1e9;
  std::fprintf(stderr, "udp_load: %ld of %ld sessions open\n", open, o.sessions);
  const auto afterOpen = readProc(o.watchPid);

  std::vector<Session*> active;
  for (auto& s : sessions) {
    if (s.open) active.push_back(&s);
  }
  LoadResult result;
  result.rtts.reserve(static_cast<std::size_t>(o.rate * o.seconds * static_cast<double>(open)) +
                      16);
  std::atomic<bool> stop{false};
  const std::int64_t t0 = monoNanos() + 100'000'000;
  const std::int64_t windowStart = t0 + static_cast<std::int64_t>(o.warmup * 1e9);
  const std::int64_t windowEnd = windowStart + static_cast<std::int64_t>(o.seconds * 1e9);

  std::thread receiver([&] {
    std::vector<epoll_event> events(1024);
    std::uint8_t buf[2048];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        Session& s = sessions[events[i].data.u32];
        std::int64_t at;
        ssize_t got;
        while ((got = receiveStamped(s.fd, buf, sizeof buf, at)) >= 0) {
          if (!s.open) continue;
          const auto seq = proto.echoSequence(s, buf, static_cast<std::size_t>(got));
          if (!seq) continue;
          const std::size_t slot = *seq % kSlots;
          if (s.slotSeq[slot].load(std::memory_order_acquire) != *seq) continue;
          const std::int64_t sent = s.slotSent[slot].exchange(0, std::memory_order_acq_rel);
          if (sent <= 0) continue;  // a duplicate, or a probe of the warm-up
          const std::int64_t rtt = at - sent;
          if (rtt > kEchoLimit) {
            ++result.late;
          } else {
            ++result.received;
            result.rtts.push_back(rtt);
            if (rtt > kSlowRtt && result.slow.size() < kSlowKept)
              result.slow.emplace_back(sent, rtt);
          }
        }
      }
    }
  });

  std::optional<ProcSample> windowBegin, windowFinish;
  long dropsBefore = receiveBufferDrops();
  FreshResult fresh;
  std::thread freshThread;
  if (o.fresh > 0) {
    freshThread = std::thread([&] {
      freshClients(o, proto, windowStart,
                   std::max<std::int64_t>(0, windowEnd - windowStart - 5 * kSecond), fresh);
    });
  }

  // The sender: every session once per period, the sessions evenly spread over it.
  const auto count = static_cast<std::int64_t>(active.size());
  if (count > 0) {
    const std::int64_t period = proto.interval;
    std::uint8_t packet[kProbeBytes];
    bool windowOpen = false;
    for (std::int64_t k = 0;; ++k) {
      const std::int64_t due = t0 + k * period / count;
      if (due >= windowEnd) break;
      if (!windowOpen && due >= windowStart) {
        windowBegin = readProc(o.watchPid);
        dropsBefore = receiveBufferDrops();
        windowOpen = true;
      }
      const std::int64_t now = monoNanos();
      if (due > now + 50'000) sleepUntil(due);
      Session& s = *active[static_cast<std::size_t>(k % count)];
      const std::uint32_t seq = ++s.sequence;
      const std::int64_t sentWall = wallNanos();
      proto.probe(packet, s, seq, sentWall);
      const std::size_t slot = seq % kSlots;
      const bool counted = due >= windowStart;
      s.slotSent[slot].store(0, std::memory_order_relaxed);
      s.slotSeq[slot].store(seq, std::memory_order_release);
      s.slotSent[slot].store(counted ? sentWall : -1, std::memory_order_release);
      if (send(s.fd, packet, sizeof packet, 0) != static_cast<ssize_t>(sizeof packet)) {
        s.slotSent[slot].store(0);
        if (counted) ++result.sendErrors;
        continue;
      }
      if (counted) ++result.sent;
    }
  }
  windowFinish = readProc(o.watchPid);
  sleepUntil(monoNanos() + kEchoLimit + 100'000'000);  // the last echoes
  stop = true;
  receiver.join();
  if (freshThread.joinable()) freshThread.join();
  const auto end = readProc(o.watchPid);
  const long drops = receiveBufferDrops() - dropsBefore;

  const long sent = result.sent.load();
  const long received = result.received.load();
  std::printf(
      "{\"proto\": \"%s\", \"sessions\": %ld, \"open\": %ld, \"open_seconds\": %.2f, "
      "\"rate\": %g, \"seconds\": %g, \"sent\": %ld, \"send_errors\": %ld, "
      "\"received\": %ld, \"late\": %ld, \"loss_percent\": %.4f, \"rtt_p50_us\": %.1f, "
      "\"rtt_p99_us\": %.1f, \"rtt_max_us\": %.1f",
      o.proto.c_str(), o.sessions, open, openSeconds, o.rate, o.seconds, sent,
      result.sendErrors.load(), received, result.late.load(),
      sent > 0 ? 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent) : NAN,
      percentile(result.rtts, 50), percentile(result.rtts, 99), percentile(result.rtts, 100));
  std::printf(", \"rcvbuf_drops\": %ld", drops);
  // The pauses: echoes over kSlowRtt whose probes were sent less than 50 ms apart form one, shown
  // as [Unix seconds of its first probe, its largest RTT in ms, its echoes].
  std::sort(result.slow.begin(), result.slow.end());
  std::printf(", \"pauses\": [");
  for (std::size_t i = 0, shown = 0; i < result.slow.size() && shown < 50; ++shown) {
    std::size_t j = i + 1;
    std::int64_t worst = result.slow[i].second;
    while (j < result.slow.size() && result.slow[j].first - result.slow[j - 1].first < 50'000'000) {
      worst = std::max(worst, result.slow[j++].second);
    }
    std::printf("%s[%.3f, %.1f, %zu]", shown ? ", " : "",
                static_cast<double>(result.slow[i].first) / 1e9, static_cast<double>(worst) / 1e6,
                j - i);
    i = j;
  }
  std::printf("]");
  if (o.fresh > 0) {
    std::printf(", \"fresh_tried\": %ld, \"fresh_opened\": %ld, \"fresh_slowest_ms\": %.1f",
                fresh.tried, fresh.opened, fresh.slowestMs);
  }
  if (before && afterFirst && afterOpen && windowBegin && windowFinish && end) {
    const long counted = open - static_cast<long>(firstFew);
    std::printf(
        ", \"cpu_percent\": %.2f, \"rss_start_mib\": %.2f, \"rss_open_mib\": %.2f, "
        "\"rss_end_mib\": %.2f, \"bytes_per_session\": %.0f",
        100.0 * (windowFinish->cpuSeconds - windowBegin->cpuSeconds) / o.seconds, before->rssMiB,
        afterOpen->rssMiB, end->rssMiB,
        counted > 0
            ? (windowBegin->rssMiB - afterFirst->rssMiB) * 1048576.0 / static_cast<double>(counted)
            : NAN);
  }
  std::printf("}\n");
  for (auto& s : sessions) close(s.fd);
  close(epoll);
  return 0;
}

// ---- flood

struct FloodCount {
  long sent = 0;
  long errors = 0;
};

// One flooding thread: `rate` datagrams a second over its own sockets until `end`.
FloodCount floodFrom(const Options& o, const Protocol& proto, const std::vector<int>& fds,
                     double rate, std::int64_t start, std::int64_t end,
                     const std::vector<std::uint8_t>& captured) {
  // Small batches, so that the datagrams come from many sources in turn from the start.
  constexpr std::size_t kBatch = 8;
  constexpr std::size_t kPool = 1024;
  const std::string otherKey = "not-the-key-" + keyText();
  const PacketKey wrongKey(bytesOf(otherKey));
  const IrttMac wrongMac(otherKey);

  // A pool of datagrams to cycle through; valid PRT1 hellos are rebuilt before each sending.
  std::vector<std::vector<std::uint8_t>> pool(kPool);
  Session scratch;  // the hello builder's nonce and epoch
  auto build = [&](std::vector<std::uint8_t>& p) {
    if (o.kind == "random") {
      std::uint8_t pick;
      randomFill(&pick, 1);
      p.resize(pick % 2 ? kProbeBytes : vantor::kHelloSize);
      randomFill(p.data(), p.size());
    } else if (o.kind == "wrong-key") {
      if (proto.irtt) {
        p = irttOpen(wrongMac, proto.interval);
      } else {
        probeHeader h;
        h.type = vantor::packetHello;
        randomFill(h.nonce.data(), h.nonce.size());
        h.epoch = std::floor(static_cast<double>(wallNanos() / 1'000'000));
        p = vantor::makeProbePacket(vantor::kHelloSize, wrongKey, h);
      }
    } else if (o.kind == "unknown-session") {
      p.resize(kProbeBytes);
      Session s;
      randomFill(s.id.data(), s.id.size());
      randomFill(s.nonce.data(), s.nonce.size());
      randomFill(&s.token, sizeof s.token);
      proto.probe(p.data(), s, 1, wallNanos());
    } else if (o.kind == "hello") {
      p = proto.hello(scratch);
    } else {
      p = captured;
    }
  };
  for (auto& p : pool) build(p);
  const bool rebuild = o.kind == "hello" && !proto.irtt;  // every valid hello has a new nonce

  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  FloodCount count;
  long attempted = 0;
  std::size_t next = 0;
  for (long round = 0;; ++round) {
    const std::int64_t now = monoNanos();
    if (now >= end) break;
    const long due = static_cast<long>(static_cast<double>(now - start) / 1e9 * rate) - attempted;
    if (due <= 0) {
      sleepUntil(now + 200'000);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(kBatch, static_cast<std::size_t>(due));
    for (std::size_t i = 0; i < n; ++i) {
      auto& p = pool[(next + i) % kPool];
      if (rebuild) build(p);
      iovs[i] = {p.data(), p.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    next += n;
    attempted += static_cast<long>(n);  // failed ones too, so that the pace goes on
    const int done = sendmmsg(fds[static_cast<std::size_t>(round) % fds.size()], msgs.data(),
                              static_cast<unsigned>(n), 0);
    count.sent += std::max(done, 0);
    count.errors += static_cast<long>(n) - std::max(done, 0);
  }
  return count;
}

int runFlood(const Options& o) {
  if (o.kind != "random" && o.kind != "wrong-key" && o.kind != "unknown-session" &&
      o.kind != "hello" && o.kind != "replay") {
    die("unknown flood kind " + o.kind);
  }
  const Protocol proto(o.proto, keyText(), 5);
  constexpr int kSources = 2048;
  Session scratch;
  const std::vector<std::uint8_t> captured = proto.hello(scratch);  // the replayed hello
  std::vector<std::vector<int>> fds(static_cast<std::size_t>(o.threads));
  for (int i = 0; i < kSources; ++i) {
    fds[static_cast<std::size_t>(i % o.threads)].push_back(
        openSocket(sourceAddress(o.source, i), o.server, false));
  }
  const std::int64_t start = monoNanos();
  const std::int64_t end = start + static_cast<std::int64_t>(o.seconds * 1e9);
  std::vector<FloodCount> counts(fds.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < fds.size(); ++t) {
    threads.emplace_back([&, t] {
      counts[t] = floodFrom(o, proto, fds[t], o.rate / static_cast<double>(o.threads), start, end,
                            captured);
    });
  }
  FloodCount total;
  for (std::size_t t = 0; t < threads.size(); ++t) {
    threads[t].join();
    total.sent += counts[t].sent;
    total.errors += counts[t].errors;
  }
  const double seconds = static_cast<double>(monoNanos() - start) / 1e9;
  std::printf(
      "{\"proto\": \"%s\", \"kind\": \"%s\", \"threads\": %ld, \"sent\": %ld, \"errors\": %ld, "
      "\"seconds\": %.2f, \"rate\": %.0f}\n",
      o.proto.c_str(), o.kind.c_str(), o.threads, total.sent, total.errors, seconds,
      static_cast<double>(total.sent) / seconds);
  for (const auto& group : fds) {
    for (int fd : group) close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  return o.mode == "load" ? runLoad(o) : runFlood(o);
}
