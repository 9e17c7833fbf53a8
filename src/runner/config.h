// The run configuration that the driver builds and the combined run hands to the iperf3 runner.
#pragma once

#include <cstdint>
#include <string>

namespace vantor {

// One run's settings for iperf3. Values are checked where they are used (iperfArgs), not here.
struct combinedConfig {
  std::string serverIP;        // the server's IPv4 address, dotted decimal
  std::int64_t iperfPort = 0;  // iperf3 server port
  std::string iperfDirection;  // "upload" or "download"
  double targetMbps = 0;       // target rate in megabits per second
  std::int64_t durationSeconds = 0;
  std::int64_t datagramLength = 0;  // UDP datagram length in bytes; the driver passes 1200
  std::string iperfPath;            // the iperf3 executable as findIperf resolved it
};

}  // namespace vantor
