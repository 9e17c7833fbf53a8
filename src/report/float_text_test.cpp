// Shortest float text: the %g form's table, and round trips of both forms.
#include "report/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantor {
namespace {

TEST(FloatText, ShortestG) {
  static const struct {
    double value;
    std::string_view want;
  } kCases[] = {
      {25, "25"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1, "1"},
      {0.3, "0.3"},
      {7.25, "7.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0, "0"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {123456.7, "123456.7"},
      {0.000123, "0.000123"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : kCases) EXPECT_EQ(shortestGText(c.value), c.want) << c.want;
}

// Both forms read back to the same double, for random bit patterns (every magnitude) and for
// random values in the range of rates and round-trip times.
TEST(FloatText, RoundTrips) {
  std::uint64_t bits = 0x9E3779B97F4A7C15u;
  const auto next = [&bits] {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    return bits;
  };
  for (int i = 0; i < 20000; ++i) {
    double v;
    const std::uint64_t b = next();
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) continue;
    const double everyday = static_cast<double>(next() >> 11) / (1ull << 53) * 100;
    for (double x : {v, everyday}) {
      const std::string json = jsonFloatText(x);
      const std::string g = shortestGText(x);
      EXPECT_EQ(std::strtod(json.c_str(), nullptr), x) << json;
      EXPECT_EQ(std::strtod(g.c_str(), nullptr), x) << g;
    }
  }
}

}  // namespace
}  // namespace vantor
