// The JSON scanner: one pass over the bytes with an explicit stack, so no input can exhaust the
// call stack, and every function runs in time linear in its input.
#include "json/json.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/unicode.h"

namespace vantor::json {
namespace {

// Validates, splits, decodes and re-indents JSON by passing byte offsets between functions that
// keep no state between calls. nextToken cuts the text into tokens and scanValue checks their
// order against the grammar. objectMembers and appendIndented first validate the whole text and
// then walk it again, which lets the second walk take the token order for granted. Offsets and
// views refer to the caller's text, so that text must outlive what is returned from it. kBad is
// the largest size_t, so it cannot be mistaken for a real end offset.
constexpr std::size_t kBad = std::string_view::npos;

// Narrower than std::isspace, which also takes form feed and vertical tab; JSON allows neither
// between tokens.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos;
}

// The value of the four hexadecimal digits at `pos`, or -1.
long hex4(std::string_view text, std::size_t pos) {
  // The size is tested first because size() - 4 would wrap around on shorter text. Comparing pos
  // with that difference also avoids adding to pos, which could overflow.
  if (text.size() < 4 || pos > text.size() - 4) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hexValue(text[pos + i]);
    if (d < 0) return -1;
    // For "00e9" the value goes 0, 0, 14 and then 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

// End of the string token that opens at `pos` (just past its closing quotation mark), or kBad.
std::size_t scanString(std::string_view text, std::size_t pos) {
  assert(pos < text.size() && text[pos] == '"');
  ++pos;
  while (pos < text.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control character
    // test below, so they are compared as unsigned.
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return kBad;
    // Bytes of a multi-byte UTF-8 character are stepped over singly. None of them can equal a
    // quotation mark or a backslash, and their validity is left to the functions that copy or
    // decode the string.
    if (c != '\\') {
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) return kBad;
    switch (text[pos + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos += 2;
        break;
      case 'u':
        if (hex4(text, pos + 2) < 0) return kBad;
        pos += 6;
        break;
      default:
        return kBad;
    }
  }
  return kBad;
}

std::size_t scanDigits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  return pos;
}

// End of the number token that starts at `pos`, or kBad.
std::size_t scanNumber(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size() || !isDigit(text[pos])) return kBad;
  // A leading zero ends the integer part at once. In "01" the token ends after the 0, and the 1 is
  // then refused as a second value.
  pos = text[pos] == '0' ? pos + 1 : scanDigits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (pos >= text.size() || !isDigit(text[pos])) return kBad;
    pos = scanDigits(text, pos);
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !isDigit(text[pos])) return kBad;
    pos = scanDigits(text, pos);
  }
  // What follows the number is not examined; in "1x" the token is "1", and the caller fails on the
  // next one.
  return pos;
}

enum class TokenKind {
  beginObject,
  endObject,
  beginArray,
  endArray,
  colon,
  comma,
  string,
  scalar,  // a number or one of the literals true, false, null
  end,     // no more input
  bad,
};

// Covers the bytes from begin up to but not including end. Tokens of kind end and bad are empty,
// with both offsets at the position where scanning stopped.
struct Token {
  TokenKind kind;
  std::size_t begin;
  std::size_t end;
};

// The token after any white space at `pos`.
Token nextToken(std::string_view text, std::size_t pos) {
  pos = skipSpace(text, pos);
  if (pos >= text.size()) return {TokenKind::end, pos, pos};
  const auto one = [pos](TokenKind kind) { return Token{kind, pos, pos + 1}; };
  switch (text[pos]) {
    case '{':
      return one(TokenKind::beginObject);
    case '}':
      return one(TokenKind::endObject);
    case '[':
      return one(TokenKind::beginArray);
    case ']':
      return one(TokenKind::endArray);
    case ':':
      return one(TokenKind::colon);
    case ',':
      return one(TokenKind::comma);
    case '"': {
      const std::size_t end = scanString(text, pos);
      if (end == kBad) return {TokenKind::bad, pos, pos};
      return {TokenKind::string, pos, end};
    }
    case 't':
    case 'f':
    case 'n':
      // Only the word's own length is compared, so "truee" yields the token "true" and then a bad
      // token for the last "e".
      for (std::string_view word : {"true", "false", "null"}) {
        if (text.substr(pos, word.size()) == word) {
          return {TokenKind::scalar, pos, pos + word.size()};
        }
      }
      return {TokenKind::bad, pos, pos};
    default: {
      // Every other byte lands here, and scanNumber refuses those that cannot start a number.
      const std::size_t end = scanNumber(text, pos);
      if (end == kBad) return {TokenKind::bad, pos, pos};
      return {TokenKind::scalar, pos, end};
    }
  }
}

// The end of the one value that starts after any white space at `pos`, or kBad when no valid
// value is there. Containers are tracked on a heap stack bounded by `maxDepth`.
std::size_t scanValue(std::string_view text, std::size_t pos, int maxDepth = kMaxDepth) {
  // In the value and key states, t is the token about to be judged. In afterValue it is the last
  // token of the value just finished, so t.end is where that value ends.
  enum class Want { value, key, afterValue };
  std::vector<bool> inObject;  // one entry per open container: true for an object
  Want want = Want::value;
  Token t = nextToken(text, pos);
  for (;;) {
    switch (want) {
      case Want::value:
        switch (t.kind) {
          case TokenKind::beginObject:
          case TokenKind::beginArray: {
            // Checked before the push: with maxDepth 1, the second bracket of "[[]]" finds one
            // container already open and is refused. std::cmp_greater_equal compares by value, so
            // a negative limit is not turned into a huge unsigned one.
            if (std::cmp_greater_equal(inObject.size(), maxDepth)) return kBad;
            const bool object = t.kind == TokenKind::beginObject;
            inObject.push_back(object);
            t = nextToken(text, t.end);
            // An empty container is closed here, so the value and key states need not accept a
            // closing bracket. That is what makes "[1,]" and "{\"a\":1,}" invalid.
            if (t.kind == (object ? TokenKind::endObject : TokenKind::endArray)) {
              inObject.pop_back();
              want = Want::afterValue;
            } else {
              want = object ? Want::key : Want::value;
            }
            continue;
          }
          case TokenKind::string:
          case TokenKind::scalar:
            want = Want::afterValue;
            continue;
          default:
            return kBad;
        }
      case Want::key:
        if (t.kind != TokenKind::string) return kBad;
        t = nextToken(text, t.end);
        if (t.kind != TokenKind::colon) return kBad;
        t = nextToken(text, t.end);
        want = Want::value;
        continue;
      case Want::afterValue: {
        // With no container open, the outermost value is complete. Text behind it is not looked
        // at, which lets objectMembers scan one member's value in the middle of an object.
        if (inObject.empty()) return t.end;
        const bool object = inObject.back();
        t = nextToken(text, t.end);
        if (t.kind == TokenKind::comma) {
          t = nextToken(text, t.end);
          want = object ? Want::key : Want::value;
        } else if (t.kind == (object ? TokenKind::endObject : TokenKind::endArray)) {
          // The state stays afterValue, because the closed container is itself a finished value of
          // the container around it.
          inObject.pop_back();
        } else {
          return kBad;
        }
        continue;
      }
    }
  }
}

void appendIndent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Copies a valid string token, escaping the characters that must not reach a web page raw and
// writing U+FFFD for each byte that is not part of valid UTF-8.
void appendStringToken(std::string& out, std::string_view token) {
  for (std::size_t i = 0; i < token.size();) {
    const char c = token[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      switch (c) {
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          out.push_back(c);
          break;
      }
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(token, i);
    // The step below uses r.width for invalid input too. It has to be 1 there to give one U+FFFD
    // per bad byte, and never 0, or the loop would not end.
    if (!r.valid) {
      appendUtf8(out, kReplacementChar);
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(token.substr(i, r.width));
    }
    i += r.width;
  }
}

}  // namespace

bool isValid(std::string_view text, int maxDepth) {
  const std::size_t end = scanValue(text, 0, maxDepth);
  // For "1 2" the value ends at offset 1 and the white space at 2, short of the size 3, so the
  // text is refused.
  return end != kBad && skipSpace(text, end) == text.size();
}

std::optional<std::vector<Member>> objectMembers(std::string_view text) {
  if (!isValid(text)) return std::nullopt;
  Token t = nextToken(text, 0);
  if (t.kind != TokenKind::beginObject) return std::nullopt;
  std::vector<Member> members;
  t = nextToken(text, t.end);
  // An empty object yields its closing brace as the first token and skips the loop. Otherwise each
  // pass consumes a name, a colon, a value and the comma after it, if there is one.
  while (t.kind == TokenKind::string) {
    auto name = decodeString(text.substr(t.begin, t.end - t.begin));
    assert(name.has_value());
    const Token colon = nextToken(text, t.end);
    assert(colon.kind == TokenKind::colon);
    const std::size_t begin = skipSpace(text, colon.end);
    // Cannot fail after the validation above: the value was already scanned with the same limit,
    // and here it starts one level less deep.
    const std::size_t end = scanValue(text, begin);
    assert(end != kBad);
    members.push_back(Member{std::move(*name), text.substr(begin, end - begin)});
    t = nextToken(text, end);
    if (t.kind == TokenKind::comma) t = nextToken(text, t.end);
  }
  assert(t.kind == TokenKind::endObject);
  return members;
}

std::optional<std::string_view> lastMember(const std::vector<Member>& members,
                                           std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

std::optional<std::string> decodeString(std::string_view raw) {
  // The first character is tested before scanString, which asserts on it. The end must equal the
  // size, so trailing bytes or a second string are refused.
  if (raw.empty() || raw.front() != '"' || scanString(raw, 0) != raw.size()) return std::nullopt;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  // An estimate, not a bound: escapes shrink when decoded, but an invalid byte grows to the three
  // bytes of U+FFFD.
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    if (c != '\\') {
      const DecodedRune r = decodeRune(body, pos);
      if (r.valid) {
        out.append(body.substr(pos, r.width));
      } else {
        appendUtf8(out, kReplacementChar);
      }
      pos += r.width;
      continue;
    }
    // In range, because scanString has already refused a string whose last backslash has nothing
    // after it. For the same reason hex4 finds four digits below.
    const char e = body[pos + 1];
    pos += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:  // the quotation mark, the backslash and the solidus stand for themselves
        out.push_back(e);
        continue;
    }
    auto cp = static_cast<char32_t>(hex4(body, pos));
    pos += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate takes the next escape only when that is its low half; otherwise it
      // stands alone as U+FFFD and the next escape is decoded on its own.
      const long low = pos + 1 < body.size() && body[pos] == '\\' && body[pos + 1] == 'u'
                           ? hex4(body, pos + 2)
                           : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        pos += 6;
      } else {
        cp = kReplacementChar;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = kReplacementChar;
    }
    appendUtf8(out, cp);
  }
  return out;
}

Status appendIndented(std::string& out, std::string_view text, int depth) {
  if (!isValid(text)) return Error("invalid JSON value");
  int level = depth;
  Token t = nextToken(text, 0);
  while (t.kind != TokenKind::end) {
    const std::string_view token = text.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case TokenKind::beginObject:
      case TokenKind::beginArray: {
        // Looking one token ahead keeps an empty container on one line. Either closing kind will
        // do, since validation has already matched the brackets.
        const Token after = nextToken(text, t.end);
        out += token;
        if (after.kind == TokenKind::endObject || after.kind == TokenKind::endArray) {
          out += text.substr(after.begin, 1);
          t = nextToken(text, after.end);
          continue;
        }
        appendIndent(out, ++level);
        break;
      }
      case TokenKind::endObject:
      case TokenKind::endArray:
        // The level drops before the line break, so the bracket lines up with the line that opened
        // it. At depth 1, "[1]" puts the 1 after four spaces and the closing bracket after two.
        appendIndent(out, --level);
        out += token;
        break;
      case TokenKind::comma:
        out.push_back(',');
        appendIndent(out, level);
        break;
      case TokenKind::colon:
        out += ": ";
        break;
      // Member names come through here as well as string values, so both get the same escaping.
      case TokenKind::string:
        appendStringToken(out, token);
        break;
      case TokenKind::scalar:
        out += token;
        break;
      case TokenKind::end:
      case TokenKind::bad:
        assert(false && "token kinds that a valid value cannot hold");
        break;
    }
    t = nextToken(text, t.end);
  }
  return Status();
}

}  // namespace vantor::json
