// Splitting and checking "host:port" before the system resolver is asked.
#include <charconv>
#include <string>

#include "platform/udp.h"
#include "platform/udp_lookup.h"

namespace vantor {

Result<Ipv4Endpoint> resolveUdp4(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return Error("address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
    return Error("address " + std::string(address) + ": invalid port");
  }
  if (host.find(':') != std::string_view::npos) {
    return Error("address " + std::string(address) + ": no suitable address found");
  }
  const std::string hostText(host);
  // A NUL would end the name early for the system and look up another one.
  if (hostText.find('\0') != std::string::npos) {
    return Error("lookup " + hostText + ": invalid host name", ErrorKind::notFound);
  }
  auto endpoint = lookupIpv4(hostText);
  if (!endpoint) return endpoint.error();
  endpoint->port = static_cast<std::uint16_t>(portNumber);
  return endpoint;
}

}  // namespace vantor
