// Shortest round-trip float text. std::to_chars finds the digits; the layout is ours, since a
// fixed conversion would print every exact digit of a large whole number.
#include "report/float_text.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vantor {
namespace {

// The shortest digits d1 d2 ... dn of |v| and the exponent e with |v| = d1.d2...dn × 10^e.
struct Digits {
  // Kept apart from the digits so that -0.0, whose digits are just "0", still prints its sign.
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Without a precision, to_chars gives the fewest digits that read back to v. For -1.5e-7 it writes
// "-1.5e-07", which becomes negative, "15" and -7; zero becomes "0" and 0. v must be finite, as
// "inf" and "nan" have no exponent to split off.
Digits shortestDigits(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  assert(ec == std::errc());
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Digits d;
  d.negative = text.front() == '-';
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits += c;
  }
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  const char* exponentBegin = text.data() + e + (text[e + 1] == '+' ? 2 : 1);
  std::from_chars(exponentBegin, text.data() + text.size(), d.exponent);
  return d;
}

void appendExponentForm(std::string& out, const Digits& d, std::size_t minExponentDigits) {
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  const std::string exponent = std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  if (exponent.size() < minExponentDigits) out.append(minExponentDigits - exponent.size(), '0');
  out += exponent;
}

// Places the point by the exponent. "25" with -5 gets four zeros after "0." and gives 0.000025;
// "12345" with 20 is filled up to 21 digits; "125" with 1 is split into 12.5.
void appendPlainForm(std::string& out, const Digits& d) {
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return;
  }
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  if (d.digits.size() <= whole) {
    out += d.digits;
    out.append(whole - d.digits.size(), '0');
    return;
  }
  out.append(d.digits, 0, whole);
  out += '.';
  out.append(d.digits, whole);
}

}  // namespace

std::string jsonFloatText(double v) {
  assert(std::isfinite(v));
  const Digits d = shortestDigits(v);
  std::string out = d.negative ? "-" : "";
  const double magnitude = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 but must print as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    appendExponentForm(out, d, 1);
  } else {
    appendPlainForm(out, d);
  }
  return out;
}

std::string shortestGText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Digits d = shortestDigits(v);
  std::string out = d.negative ? "-" : "";
  // Tests the decimal exponent, so 100000 (5) stays plain and 1e6 (6) becomes 1e+06.
  if (v != 0 && (d.exponent < -4 || d.exponent >= 6)) {
    appendExponentForm(out, d, 2);
  } else {
    appendPlainForm(out, d);
  }
  return out;
}

}  // namespace vantor
