// UTF-8 decoding and the Unicode text operations the program needs: white space, trimming,
// lowercasing, case-insensitive comparison and repair of invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point. An invalid or truncated sequence, an encoded surrogate or an
// overlong form decodes as U+FFFD with width 1, so every invalid byte counts once.
struct DecodedRune {
  char32_t cp;
  std::size_t width;  // bytes consumed; 0 only at the end of the text
  bool valid;
};

// Decodes the code point that starts at byte `pos` of `text`.
DecodedRune decodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// True for the characters of the Unicode White_Space property (ASCII tab, line feed, vertical
// tab, form feed, carriage return and space included).
bool isUnicodeSpace(char32_t cp);

// `text` without leading and trailing white space. Invalid bytes are not white space.
std::string_view trimSpace(std::string_view text);

// `text` with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Simple (one-to-one) Unicode lowercase mapping of one code point, and of a whole text
// (invalid bytes become U+FFFD).
char32_t simpleLower(char32_t cp);
std::string toLower(std::string_view text);

// The simple case folding of one code point.
char32_t simpleFold(char32_t cp);

// True when `a` and `b` are equal under Unicode simple case folding (so the Kelvin sign
// U+212A equals K and k).
bool equalFold(std::string_view a, std::string_view b);

// Number of code points in `text`, each invalid byte counting as one.
std::size_t countRunes(std::string_view text);

}  // namespace vantor
