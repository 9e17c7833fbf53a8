// The report document: its five records, their initial values, and its JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace vantor {

inline constexpr const char* kReportSchema = "calvexa-iperf3-rtt/v1";
inline constexpr const char* kClientVersion = "0.2.0";
inline constexpr const char* kPhaseDefinitionLoad = "iperf-process-start-to-exit-including-control";
inline constexpr const char* kPhaseDefinitionIdle = "baseline-before-iperf";

// When the iperf3 child process ran. Both instants start as the zero instant.
struct IperfWindow {
  Instant StartedAt;
  Instant EndedAt;
};

// Statistics in milliseconds over the RTTs of one phase's samples; `Samples` is at least 1 in
// every summary the system produces.
struct RTTSummary {
  double Min = 0;
  double Avg = 0;
  double P95 = 0;
  double Max = 0;
  std::int64_t Samples = 0;
};

// One answered probe: when it was sent (seconds from the start of its phase), its round-trip
// time in milliseconds, its sequence number within the session, and its phase name.
struct RTTSample {
  double TimeSeconds = 0;
  double RTTMs = 0;
  std::uint32_t Sequence = 0;
  std::string Phase;
};

// How the probing of one phase went. A default-constructed record holds the initial values of
// every record the system produces: protocol "PRT1", 1200-byte packets, monotonic time basis,
// the load phase's definition, a 2000 ms reply timeout, zero counts and instants, no loss
// percentage. `blank()` is the all-zero, all-empty record of a new report document.
struct ProbeMetadata {
  std::string Protocol = "PRT1";
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t PacketSize = 1200;
  Instant StartedAt;
  Instant EndedAt;
  std::string TimeBasis = "monotonic";
  std::string PhaseDefinition = kPhaseDefinitionLoad;
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  std::int64_t SendErrors = 0;
  std::int64_t ReplyTimeoutMs = 2000;
  std::int64_t Lost = 0;
  std::optional<double> LossPercent;
  std::string Error;  // empty: no error member in the JSON text

  // True when `Received` is neither negative nor greater than `Sent`.
  bool ReceivedIsValid() const { return Received >= 0 && Received <= Sent; }

  // A record with every text empty, every number zero and both instants zero.
  static ProbeMetadata blank() {
    ProbeMetadata m;
    m.Protocol.clear();
    m.PacketSize = 0;
    m.TimeBasis.clear();
    m.PhaseDefinition.clear();
    m.ReplyTimeoutMs = 0;
    return m;
  }
};

// The report document. A default-constructed bundle is a new document: schema, client version,
// status "failed", the three notes, an empty load sample list, a blank `Probe`, everything else
// empty, zero or absent. The optional members say "none" or, for `IdleRTTSamples`, "absent"
// (which differs from a present, empty list).
struct ProbeBundle {
  std::string Schema = kReportSchema;
  std::string ClientVersion = kClientVersion;
  std::string Status = "failed";
  std::string NodeID;
  std::string Direction;
  std::optional<std::string> RawIperf;  // the bytes of one JSON value written by iperf3
  vantor::IperfWindow IperfWindow;
  std::optional<RTTSummary> RTT;
  std::vector<RTTSample> RTTSamples;
  ProbeMetadata Probe = ProbeMetadata::blank();
  std::optional<RTTSummary> IdleRTT;
  std::optional<std::vector<RTTSample>> IdleRTTSamples;
  std::optional<ProbeMetadata> IdleProbe;
  std::string Error;  // empty: no error member in the JSON text
  std::vector<std::string> Notes = {
      "RTT 来自独立 1200 字节 UDP echo；端口不同于 iperf3。",
      "测速期间指 iperf3 子进程开始至退出，包含控制连接开销。",
      "探针未在 2000ms 内返回计为回显超时；不是单方向的 UDP 数据流丢包。",
  };
};

// The record of a probe phase that never ran: the initial values with the given server address,
// the two instants (wall readings only, as stored in reports) and `reason` as its error.
ProbeMetadata missingProbe(const std::string& host, std::int64_t port, const Instant& startedAt,
                           const Instant& endedAt, const std::string& reason);

// The document as indented JSON text without a trailing line feed. Fails, with the JSON
// writer's own wording, when `RawIperf` is not one valid JSON value, a float is not finite, or
// an instant's year lies outside 0..9999.
Result<std::string> serializeBundle(const ProbeBundle& bundle);

}  // namespace vantor
