// Splitting and checking "host:port", then one answer of the system resolver.
#include "platform/udp.h"

#include <charconv>
#include <optional>
#include <string>

#include "platform/resolver.h"

namespace vantor {

// Splits the address into host and port, checks both, and only then asks the system resolver, so
// malformed input costs no lookup. The first address returned is the one used; later ones are not
// tried.
Result<Ipv4Endpoint> resolveUdp4(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    // For "[::1]:53" `close` is 4, so the host is "::1" and the port "53"; the colon test further
    // down then refuses that host.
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
  // The number must fill the whole text: "80x" stops early and fails, 70000 parses but exceeds the
  // range, and 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
    return Error("address " + std::string(address) + ": invalid port");
  }
  if (host.find(':') != std::string_view::npos) {
    return Error("address " + std::string(address) + ": no suitable address found");
  }
  const std::string hostText(host);
  auto addresses = systemIPv4Lookup(hostText);
  if (!addresses) {
    return Error("lookup " + hostText + ": " + addresses.error().message, addresses.error().kind);
  }
  // The resolver's texts are dotted-decimal, which the strict parser takes as they are.
  const std::optional<Ipv4Address> first =
      addresses->empty() ? std::nullopt : parseIpv4Address(addresses->front());
  // An empty answer and a first entry that does not parse both end here as notFound.
  if (!first) return Error("lookup " + hostText + ": no such host", ErrorKind::notFound);
  return Ipv4Endpoint{*first, static_cast<std::uint16_t>(portNumber)};
}

}  // namespace vantor
