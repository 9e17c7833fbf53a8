// Text for messages: user-supplied text quoted with everything unprintable escaped, and
// printf-style formatting.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

// True for a code point that a message may show as it is: a letter, mark, number, punctuation
// or symbol, or the ASCII space.
bool isPrintable(char32_t cp);

// `text` in double quotes, safe to print: `"` and `\` are backslashed; \a \b \f \n \r \t \v
// stand for their control characters; other unprintable code points become \xhh (below
// U+0080), \uhhhh or \Uhhhhhhhh; each byte that is not part of valid UTF-8 becomes \xhh.
// Printable characters, Chinese included, are kept. Hex digits are lowercase.
std::string quoteText(std::string_view text);

// `text` with the same escapes as quoteText for unprintable code points and invalid bytes, but
// without the surrounding quotes and with `"` and `\` kept as they are: printable text passes
// unchanged.
std::string escapeText(std::string_view text);

// printf-style formatting into a string, for the console lines with %.3g, %.2f, %.0f and %d.
std::string formatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace vantor
