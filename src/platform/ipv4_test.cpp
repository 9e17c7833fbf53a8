// The strict IPv4 parser: addresses, endpoints and their text.
#include "platform/ipv4.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

// The build checks its built-in address with this parser at compile time.
static_assert(parseIpv4Address("127.0.0.1") == Ipv4Address{127, 0, 0, 1});
// The last field has the value 1, which is in range; it is refused because it has two digits and
// starts with a zero.
static_assert(!parseIpv4Address("127.0.0.01"));

// The refusals come from different checks: "1234" is given up at its fourth digit, "256" has three
// digits but exceeds 255, "1..2.3" has a field without digits, and "1.2.3.4.5" reads as a full
// address with ".5" left over.
TEST(Ipv4Address, ParsesOnlyFourStrictFields) {
  static const struct {
    std::string_view text;
    std::optional<Ipv4Address> want;
  } kCases[] = {
      {"127.0.0.1", Ipv4Address{127, 0, 0, 1}},
      {"0.0.0.0", Ipv4Address{0, 0, 0, 0}},
      {"255.255.255.255", Ipv4Address{255, 255, 255, 255}},
      {"203.0.113.7", Ipv4Address{203, 0, 113, 7}},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.999", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"1234.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(parseIpv4Address(c.text), c.want) << c.text;
}

// Port 65536 passes the limit of five digits and fails on its value, while "058761" already fails
// on its six digits. In "127.0.0.1.1:80" a dot stands where the colon must follow the fourth
// field.
TEST(Ipv4Endpoint, ParsesOnlyStrictAddressAndPort) {
  static const struct {
    std::string_view text;
    std::optional<Ipv4Endpoint> want;
  } kCases[] = {
      {"127.0.0.1:58761", Ipv4Endpoint{{127, 0, 0, 1}, 58761}},
      {"0.0.0.0:0", Ipv4Endpoint{{0, 0, 0, 0}, 0}},
      {"255.255.255.255:65535", Ipv4Endpoint{{255, 255, 255, 255}, 65535}},
      {"10.20.30.40:1", Ipv4Endpoint{{10, 20, 30, 40}, 1}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:058761", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.0.0.256:80", std::nullopt},
      {"127.0.0:80", std::nullopt},
      {"127.0.0.1.1:80", std::nullopt},
      {"127..0.1:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"1234.0.0.1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parseIpv4Endpoint(c.text), c.want) << c.text;
    // An accepted endpoint has just one spelling, as leading zeros are refused, so text() must
    // give back the input exactly. A refused case has no endpoint to write out.
    if (c.want) {
      EXPECT_EQ(c.want->text(), c.text);
    }
  }
}

}  // namespace
}  // namespace vantor
