// IPv4 endpoint text: formatting and the strict parser shared by every OS.
#include "platform/udp_server.h"

#include <charconv>

namespace vantor {
namespace {

// Reads a decimal number of 1 to `maxDigits` digits without a leading zero (a lone "0" is fine)
// from the front of `text`, no larger than `max`; advances `text` past it.
std::optional<unsigned> takeDecimal(std::string_view& text, std::size_t maxDigits, unsigned max) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > maxDigits) return std::nullopt;
  if (digits > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + digits, value);
  if (value > max) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

}  // namespace

std::string Ipv4Endpoint::text() const {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(address[i]);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<Ipv4Endpoint> parseIpv4Endpoint(std::string_view text) {
  Ipv4Endpoint endpoint;
  for (std::size_t i = 0; i < endpoint.address.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    auto field = takeDecimal(text, 3, 255);
    if (!field) return std::nullopt;
    endpoint.address[i] = static_cast<std::uint8_t>(*field);
  }
  if (text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  auto port = takeDecimal(text, 5, 65535);
  if (!port || !text.empty()) return std::nullopt;
  endpoint.port = static_cast<std::uint16_t>(*port);
  return endpoint;
}

}  // namespace vantor
