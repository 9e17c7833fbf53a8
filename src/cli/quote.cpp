// Text for messages: quoting of user-supplied text and printf-style formatting.
#include "cli/quote.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "platform/unicode.h"

namespace vantor {
namespace {

// Turns text of unknown content into something a message can show, and formats short console
// lines. Quoting and plain escaping share one pass that decodes a code point at a time, copies it
// if the range table lists it and escapes it otherwise. The table comes from the include below;
// both ends of a range belong to it, and the binary search needs the ranges ascending and
// disjoint.
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "cli/printable_tables.inc"

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros: 0xA with 2 digits gives 0a.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

// Appends `text` with its unprintable code points and invalid bytes escaped; with `quoting`,
// also backslashes `"` and `\`.
void appendEscaped(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = decodeRune(text, pos);
    if (!rune.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      // Skips a single byte, so decoding resumes at the very next one and a valid character there
      // is kept.
      pos += 1;
      continue;
    }
    const char32_t cp = rune.cp;
    // Must come before the printable test, which would let both characters through bare.
    if (quoting && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(text.substr(pos, rune.width));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x80) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    pos += rune.width;
  }
}

}  // namespace

bool isPrintable(char32_t cp) {
  // Finds the first range that starts after cp, so only the one before it can contain cp. With
  // ranges 10-20 and 30-40, 25 leads back to 10-20 and fails.
  auto after = std::upper_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), static_cast<std::uint32_t>(cp),
      [](std::uint32_t value, const CodePointRange& range) { return value < range.first; });
  if (after == std::begin(kPrintableRanges)) return false;
  return static_cast<std::uint32_t>(cp) <= std::prev(after)->last;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string escapeText(std::string_view text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string formatText(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Tested before the cast below, which would turn a negative result into a huge size.
  if (n < 0) return {};
  // vsnprintf returns the length of the full text, even when it did not fit; longer text is cut to
  // 511 bytes.
  return std::string(buffer, static_cast<std::size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

}  // namespace vantor
