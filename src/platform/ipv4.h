// IPv4 addresses and endpoints: the one strict dotted-decimal parser and the endpoint type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor {

// An IPv4 address in network order: 127.0.0.1 is {127, 0, 0, 1}.
using Ipv4Address = std::array<std::uint8_t, 4>;

// An IPv4 address and a UDP port.
struct Ipv4Endpoint {
  Ipv4Address address{};
  std::uint16_t port = 0;

  // "a.b.c.d:port".
  std::string text() const;

  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

namespace ipv4_detail {

// Reads a decimal number of 1 to `maxDigits` digits without a leading zero (a lone "0" is fine)
// from the front of `text`, no larger than `max`; advances `text` past it.
constexpr std::optional<unsigned> takeDecimal(std::string_view& text, std::size_t maxDigits,
                                              unsigned max) {
  std::size_t digits = 0;
  unsigned value = 0;
  while (digits < text.size() && digits <= maxDigits && text[digits] >= '0' &&
         text[digits] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > maxDigits) return std::nullopt;
  if (digits > 1 && text[0] == '0') return std::nullopt;
  if (value > max) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// Reads a dotted-decimal address from the front of `text`; advances `text` past it.
constexpr std::optional<Ipv4Address> takeAddress(std::string_view& text) {
  Ipv4Address address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const auto field = takeDecimal(text, 3, 255);
    if (!field) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(*field);
  }
  return address;
}

}  // namespace ipv4_detail

// Parses "a.b.c.d": four decimal fields of 0 to 255 without leading zeros, separated by dots.
// Nothing else is accepted: no names, no white space, no shortened or octal forms, no IPv6.
// Usable at compile time, so the build checks its built-in address with the same rule.
constexpr std::optional<Ipv4Address> parseIpv4Address(std::string_view text) {
  const auto address = ipv4_detail::takeAddress(text);
  if (!address || !text.empty()) return std::nullopt;
  return address;
}

// Parses "a.b.c.d:port": an address as parseIpv4Address takes it, a colon and a decimal port of
// 0 to 65535 without a leading zero (0 asks the system for a free port when binding).
constexpr std::optional<Ipv4Endpoint> parseIpv4Endpoint(std::string_view text) {
  const auto address = ipv4_detail::takeAddress(text);
  if (!address || text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  const auto port = ipv4_detail::takeDecimal(text, 5, 65535);
  if (!port || !text.empty()) return std::nullopt;
  return Ipv4Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

}  // namespace vantor
