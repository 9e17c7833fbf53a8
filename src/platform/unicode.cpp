// UTF-8 and Unicode text operations.
#include "platform/unicode.h"

#include <algorithm>
#include <iterator>

namespace vantor {
namespace {

// Decodes UTF-8 one code point at a time and builds the text operations on that. decodeRune alone
// judges validity; the forward loops advance by the width it returns, which is at least 1 before
// the end of the text, so bad input cannot stall them. appendUtf8 goes the opposite way and writes
// the results. Case mapping searches constant tables of from/to pairs, and a code point without an
// entry maps to itself.
struct CasePair {
  char32_t from;
  char32_t to;
};

#include "platform/unicode_tables.inc"

// A binary search, so the table must be sorted by ascending `from`; an unsorted one would miss
// entries without any error. lower_bound may stop at a larger entry, hence the equality test.
template <std::size_t N>
char32_t lookup(const CasePair (&table)[N], char32_t cp) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const CasePair& p, char32_t v) { return p.from < v; });
  if (it != std::end(table) && it->from == cp) return it->to;
  return cp;
}

}  // namespace

DecodedRune decodeRune(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {kReplacementChar, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kReplacementChar, 1, false};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms. They, stray continuation
  // bytes and F5 to FF end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, and
  // the width is 3. A failure gives width 1, so the caller resumes at the very next byte.
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return bad;  // truncated sequence
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  // Replaced before encoding, so the output stays valid UTF-8 whatever `cp` is.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune r = decodeRune(text, begin);
    if (!r.valid || !isUnicodeSpace(r.cp)) break;
    begin += r.width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // Cutting the text at `end` keeps the decoder away from bytes already trimmed. The width must
    // reach exactly to `end`: with a space followed by a stray 0x80, start lands on the space, its
    // width 1 falls short, and trimming stops.
    const DecodedRune r = decodeRune(text.substr(0, end), start);
    if (!r.valid || start + r.width != end || !isUnicodeSpace(r.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  // Only a first guess: each invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.width));
    } else {
      appendUtf8(out, kReplacementChar);
    }
    i += r.width;
  }
  return out;
}

char32_t simpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return lookup(kSimpleLower, cp);
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    appendUtf8(out, r.valid ? simpleLower(r.cp) : kReplacementChar);
    i += r.width;
  }
  return out;
}

char32_t simpleFold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return lookup(kSimpleFold, cp);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decodeRune(a, i);
    const DecodedRune rb = decodeRune(b, j);
    // The positions advance separately because equal characters can differ in length: the Kelvin
    // sign takes three bytes, k one. Invalid bytes decode to U+FFFD, so they match each other and
    // a real U+FFFD.
    if (simpleFold(ra.cp) != simpleFold(rb.cp)) return false;
    i += ra.width;
    j += rb.width;
  }
  // If only one text has ended, it is a mere prefix of the other and not equal.
  return i == a.size() && j == b.size();
}

std::size_t countRunes(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decodeRune(text, i).width) ++n;
  return n;
}

}  // namespace vantor
