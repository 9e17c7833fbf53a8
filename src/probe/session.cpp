// The probe session: handshake, sending probes, the receive loop and closing.
#include "probe/session.h"

#include <algorithm>
#include <chrono>

#include "platform/crypto.h"

namespace vantor {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 5s;
constexpr auto kHelloWindow = 400ms;
constexpr auto kReplyTimeout = 2s;
constexpr std::size_t kReceiveBufferSize = 2048;

const char* const kResolveFailed = "无法解析 UDP 探针服务器地址。";
const char* const kConnectFailed = "无法创建 UDP 探针连接。";
const char* const kNonceFailed = "无法生成探针会话随机数。";
const char* const kHandshakeTimeout =
    "UDP 探针认证无响应，请核对测试密钥、UDP 58761 和电脑系统时间。";
const char* const kHelloSendFailed = "UDP 探针握手发送失败。";
const char* const kNoResponse = "UDP 探针未响应，请检查 UDP 端口。";

bool allZero(const SessionId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// A receive deadline on the clock the session was handed. On the system's clock it is handed to
// the socket as it is. On any other clock (a test's manual one) it is a timer on that clock, and
// the socket is asked in short slices of real time until the timer has fired: the test sees the
// wait as a pending timer and ends it by moving the clock.
class ReceiveWindow {
 public:
  ReceiveWindow(Clock& clock, MonoTime end) : end_(end), system_(&clock == &realClock()) {
    if (!system_) timer_ = clock.at(end, [this] { passed_.raise(); });
  }

  // As UdpSocket::receiveFrom with the window's end as the deadline.
  Result<UdpSocket::Datagram> receive(UdpSocket& socket, std::span<std::uint8_t> buffer) {
    if (system_) return socket.receiveFrom(buffer, end_);
    for (;;) {
      const bool over = passed_.raised();
      Result<UdpSocket::Datagram> got =
          socket.receiveFrom(buffer, monoNow() + (over ? Nanos::zero() : kSlice));
      if (got || got.error().kind != ErrorKind::timeout || over) return got;
    }
  }

 private:
  static constexpr Nanos kSlice = 2ms;
  MonoTime end_;
  bool system_;
  Signal passed_;
  Timer timer_;  // after passed_, so that it is cancelled before passed_ goes
};

}  // namespace

Result<std::unique_ptr<probeSession>> openProbeSession(const ContextPtr& ctx,
                                                       const std::string& host, int port,
                                                       std::span<const std::uint8_t> key) {
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const Result<Ipv4Endpoint> remote = resolveUdp4(address);
  if (!remote) return Error(kResolveFailed);
  Result<std::unique_ptr<UdpSocket>> conn = UdpSocket::connect(*remote);
  if (!conn) return Error(kConnectFailed);

  std::unique_ptr<probeSession> s(new probeSession());
  s->conn_ = std::move(*conn);
  s->key_ = SecretBytes(key.data(), key.size());
  s->packetKey_.emplace(key);
  s->clock_ = &ctx->clock();
  s->origin_ = s->clockNow();
  s->host_ = host;
  s->port_ = port;
  if (!randomBytes(s->nonce_).ok()) {
    s->conn_->close();
    return Error(kNonceFailed);
  }

  Clock& clock = *s->clock_;
  const Instant handshakeStart = s->clockNow();
  probeHeader hello;
  hello.type = packetHello;
  hello.nonce = s->nonce_;
  hello.epoch = static_cast<double>(unixMillis(handshakeStart));
  const std::vector<std::uint8_t> helloBytes = makeProbePacket(kHelloSize, *s->packetKey_, hello);
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);

  for (;;) {
    if (since(handshakeStart, s->clockNow()) >= kHandshakeLimit) {
      s->conn_->close();
      return Error(kHandshakeTimeout);
    }
    if (ctx->done()) {
      s->conn_->close();
      return ctx->error();
    }
    if (!s->conn_->send(helloBytes)) {
      s->conn_->close();
      return Error(kHelloSendFailed);
    }
    const MonoTime windowEnd = clock.monoNow() + kHelloWindow;
    ReceiveWindow window(clock, windowEnd);
    while (clock.monoNow() < windowEnd) {
      const Result<UdpSocket::Datagram> got = window.receive(*s->conn_, buffer);
      if (!got) {
        if (got.error().kind == ErrorKind::timeout) break;
        s->conn_->close();
        return Error(kNoResponse);
      }
      const std::span<const std::uint8_t> datagram(buffer.data(), got->size);
      const ParsedPacket reply = readProbePacket(datagram, *s->packetKey_);
      const probeHeader& h = reply.header;
      if (!reply.ok || datagram.size() != kHelloSize || h.type != packetHelloReply ||
          h.nonce != s->nonce_ || h.sequence != 0 || h.mono != 0 || h.epoch != hello.epoch ||
          allZero(h.session)) {
        continue;
      }
      s->session_ = h.session;
      // Later reads wait without a deadline: the receive loop passes none.
      probeSession* raw = s.get();
      s->reader_ = JoiningThread([raw] { raw->readLoop(); });
      return s;
    }
  }
}

probeSession::~probeSession() {
  close();
  std::lock_guard lock(threadsMu_);
  senders_.clear();  // joins senders started after close(), which end at once
}

void probeSession::send(const PhasePtr& phase) {
  if (closed_.raised()) {
    // The socket is closed and the key wiped: nothing can go out.
    std::lock_guard lock(mu_);
    ++phase->sendErrors;
    return;
  }
  // The send instant comes first, so that taking the lock and building the packet count in the
  // measured round trip.
  const Instant sentAt = clockNow();
  probeHeader header;
  header.type = packetProbe;
  header.session = session_;
  header.nonce = nonce_;
  {
    std::lock_guard lock(mu_);
    header.sequence = ++sequence_;
    header.mono = static_cast<double>(since(origin_, sentAt).count()) / 1e6;
    header.epoch = static_cast<double>(unixMillis(sentAt));
    // The entry goes in before the write, so that an echo that comes back before this thread
    // takes the lock again still finds it. After 2^32 probes a number comes round again and
    // replaces an entry still pending under it.
    pending_.insert_or_assign(header.sequence,
                              pendingProbe{phase, sentAt, header.mono, header.epoch});
  }
  const std::vector<std::uint8_t> packet = makeProbePacket(kProbeSize, *packetKey_, header);
  const Result<std::size_t> written = conn_->send(packet);
  std::lock_guard lock(mu_);
  if (!written || *written < kProbeSize) {
    pending_.erase(header.sequence);
    ++phase->sendErrors;
  } else {
    ++phase->sent;
  }
}

void probeSession::readLoop() {
  struct RaiseOnExit {
    Signal& done;
    ~RaiseOnExit() { done.raise(); }
  } raiseOnExit{readerDone_};

  raiseThreadPriority();
  const PacketKey& key = *packetKey_;
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    const Result<UdpSocket::Datagram> got = conn_->receiveFrom(buffer, std::nullopt);
    // Taken before any check, so that verifying the echo does not count in the round trip. The
    // system's stamp, where it gives one, is earlier still: it leaves out the time this thread
    // took to run after the echo had arrived.
    const Instant readAt = clockNow();
    if (!got) {
      // An ICMP error for an earlier probe (the server's port was closed for a moment, say)
      // leaves the socket usable; ending here would turn the rest of the run into loss.
      if (got.error().kind == ErrorKind::refused) continue;
      return;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), got->size);
    if (datagram.size() != kProbeSize) continue;
    const ParsedPacket echo = readProbePacket(datagram, key);
    const probeHeader& h = echo.header;
    if (!echo.ok || h.type != packetEcho || h.session != session_ || h.nonce != nonce_) continue;

    std::lock_guard lock(mu_);
    const auto it = pending_.find(h.sequence);
    if (it == pending_.end() || it->second.mono != h.mono || it->second.epoch != h.epoch) continue;
    const pendingProbe entry = std::move(it->second);
    pending_.erase(it);
    Instant receivedAt = readAt;
    // The stamp and its wait are real time, which another clock (a test's manual one) does not
    // follow: there the read is the receive instant.
    if (got->stamp && clock_ == &realClock()) {
      const std::optional<Instant> stamped = stampedReceiveInstant(readAt, *got->stamp);
      if (stamped && since(entry.sent, *stamped) >= Nanos::zero()) {
        receivedAt = *stamped;
        ++stamps_.stamped;
      } else {
        ++stamps_.fallbacks;
      }
    }
    const Nanos rtt = since(entry.sent, receivedAt);
    if (!echoInTime(rtt)) continue;
    probePhase& phase = *entry.phase;
    ++phase.received;
    phase.samples.push_back(RTTSample{
        toSeconds(since(phase.start, entry.sent)),
        static_cast<double>(rtt.count()) / 1e6,
        h.sequence,
        phase.name,
    });
  }
}

Instant probeSession::clockNow() const {
  if (clock_ == &realClock()) return now();
  Instant at = now();
  at.mono = clock_->monoNow();
  return at;
}

probeSession::stampCounts probeSession::receiveStamps() {
  std::lock_guard lock(mu_);
  return stamps_;
}

std::optional<Instant> stampedReceiveInstant(const Instant& readAt, const Instant& stamp) {
  if (!readAt.mono) return std::nullopt;
  const Nanos waited = wallDifference(stamp, readAt);
  if (waited < Nanos::zero() || waited > kStampWaitLimit) return std::nullopt;
  return Instant{stamp.unixSeconds, stamp.nanos, *readAt.mono - waited};
}

bool echoInTime(Nanos rtt) { return rtt >= Nanos::zero() && rtt <= kReplyTimeout; }

void probeSession::close() {
  std::call_once(closeOnce_, [this] {
    closed_.raise();
    conn_->close();
    if (reader_.joinable()) readerDone_.wait();  // a session that failed to open has no loop
    // Senders end on `closed`; waiting for them means none can be using the key below.
    std::vector<JoiningThread> senders;
    {
      std::lock_guard lock(threadsMu_);
      senders.swap(senders_);
    }
    senders.clear();
    key_.wipe();
    if (packetKey_) packetKey_->wipe();
  });
}

}  // namespace vantor
