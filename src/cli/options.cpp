// The option parser, number syntax and the program's ten options.
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cli/quote.h"
#include "report/float_text.h"

#ifndef VANTOR_DEFAULT_HOST
#error "VANTOR_DEFAULT_HOST must be defined by the build"
#endif

namespace vantor {
namespace {

// Turns command-line arguments into values stored in variables the caller owns, and holds the
// number syntax and limits behind them. addProgramOptions registers each option with a pointer to
// an Options field; parse looks options up by name and writes through those pointers, reading
// values with parseInteger, parseFloat and parseSwitchWord. The number readers keep syntax faults
// apart from range faults, and numberError picks the reason text. Defaults are captured at
// registration, so the fields must hold them by then. The program's limits are not applied while
// parsing: validOptions checks them on the filled Options.
enum class NumberFault { none, syntax, range };

// ASCII lowercase of a letter; other bytes map to bytes that are not letters.
char lowerAscii(char c) { return static_cast<char>(static_cast<unsigned char>(c) | 0x20); }

// Unlike std::isdigit, this ignores the locale and is defined for negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the underscores in `text` (a whole number with its sign) each stand between two
// digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view text) {
  // The class of the last character seen: '^' start, '0' digit or base prefix, '_' an
  // underscore, '!' anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (lowerAscii(text[1]) == 'b' || lowerAscii(text[1]) == 'o' || lowerAscii(text[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1" and "1__0" fail.
    saw = '0';
    hex = lowerAscii(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDigit(c) || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore needs a digit after it, so "1_.5" and "1_e5" fail here. A point, sign or
    // exponent letter sets '!', which makes "1._5" fail at its underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// On a range fault `value` is the largest 64-bit number, which parseInteger relies on; on a syntax
// fault it is 0 and means nothing.
struct UnsignedReading {
  std::uint64_t value = 0;
  NumberFault fault = NumberFault::none;
};

// Reads an unsigned number with its base prefix. An overflow is reported as soon as it
// happens, before characters further on are looked at.
UnsignedReading readUnsigned(std::string_view text) {
  if (text.empty()) return {0, NumberFault::syntax};
  const std::string_view whole = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is therefore read as octal and
    // fails at 'x', while "0" leaves no digits after its leading zero and yields 0.
    const char marker = text.size() >= 3 ? lowerAscii(text[1]) : '\0';
    if (marker == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (marker == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;  // the smallest value whose product overflows
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : text) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
      digit = static_cast<unsigned>(lowerAscii(c) - 'a') + 10;
    } else {
      return {0, NumberFault::syntax};
    }
    // Letters up to 'z' become 10 to 35 above, so this one test rejects '8' in octal, 'g' in
    // hexadecimal and stray letters in decimal.
    if (digit >= base) return {0, NumberFault::syntax};
    if (n >= cutoff) return {kMax, NumberFault::range};
    n *= base;
    // Below the cutoff the product fits, so only this addition can still wrap. In base 10,
    // 1844674407370955161 passes the cutoff test and becomes 18446744073709551610; adding 5 gives
    // the maximum, adding 6 wraps to 0 and is caught.
    const std::uint64_t sum = n + digit;
    if (sum < n) return {kMax, NumberFault::range};
    n = sum;
  }
  // The loop skipped underscores without judging them. The check needs the text with its prefix,
  // because the underscore in "0x_1" is allowed only when the prefix is seen.
  if (underscores && !underscoresWellPlaced(whole)) return {0, NumberFault::syntax};
  return {n, NumberFault::none};
}

Error numberError(NumberFault fault) {
  return Error(std::string(fault == NumberFault::range ? kOutOfRangeReason : kParseErrorReason));
}

// Length of the common prefix of `text` and the lowercase `word`, ignoring ASCII case.
std::size_t commonPrefixIgnoringCase(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  while (n < text.size() && n < word.size()) {
    char c = text[n];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[n]) break;
    ++n;
  }
  return n;
}

// Reads the infinity and not-a-number words at the start of `text`. Returns the number of
// bytes they take (0 when there is none) and the value.
std::size_t readSpecialFloat(std::string_view text, double& value) {
  if (text.empty()) return 0;
  std::size_t signBytes = 0;
  double sign = 1;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') sign = -1;
    signBytes = 1;
    text.remove_prefix(1);
  } else if (lowerAscii(text[0]) == 'n') {
    if (commonPrefixIgnoringCase(text, "nan") == 3) {
      value = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  }
  std::size_t n = commonPrefixIgnoringCase(text, "infinity");
  // A prefix longer than "inf" but short of "infinity" counts as "inf" followed by junk.
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    value = sign * std::numeric_limits<double>::infinity();
    return signBytes + n;
  }
  return 0;
}

// Checks the syntax of a decimal or hexadecimal float and, when it is sound, leaves in
// `plain` the same number without underscores and with its exponent capped, ready for the C
// library's exact conversion. Returns false for a syntax error.
bool readFloatText(std::string_view text, std::string& plain) {
  std::size_t i = 0;
  bool underscores = false;
  plain.clear();
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
  bool hex = false;
  char exponentChar = 'e';
  // The prefix counts only when something follows it. Its zero does not set sawDigits, so "0x.p1"
  // is refused for want of digits.
  if (i + 2 < text.size() && text[i] == '0' && lowerAscii(text[i + 1]) == 'x') {
    hex = true;
    exponentChar = 'p';
    plain += "0x";
    i += 2;
  }
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second point ends the number, and the length test at the end then turns "1.2.3" into a
      // syntax error.
      if (sawDot) break;
      sawDot = true;
      plain += c;
    } else if (isDigit(c) || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      sawDigits = true;
      plain += c;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < text.size() && lowerAscii(text[i]) == exponentChar) {
    ++i;
    if (i >= text.size()) return false;
    char exponentSign = '+';
    if (text[i] == '+' || text[i] == '-') exponentSign = text[i++];
    if (i >= text.size() || !isDigit(text[i])) return false;
    // Digits past 10000 are dropped: any such exponent already overflows or underflows, and
    // the cap keeps the conversion's work bounded.
    long exponent = 0;
    for (; i < text.size() && (isDigit(text[i]) || text[i] == '_'); ++i) {
      if (text[i] == '_') {
        underscores = true;
        continue;
      }
      // The test comes before the multiplication, so the exponent stays at or below 99999 and
      // cannot overflow a long: "1e123456" is passed on with exponent 12345.
      if (exponent < 10000) exponent = exponent * 10 + (text[i] - '0');
    }
    plain += exponentChar;
    plain += exponentSign;
    plain += std::to_string(exponent);
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  // `plain` has already lost its underscores, so placement is checked on the original text.
  // "1_000.5e3" passes and leaves "1000.5e+3" in `plain`.
  if (underscores && !underscoresWellPlaced(text.substr(0, i))) return false;
  return i == text.size();
}

}  // namespace

Result<std::int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return numberError(NumberFault::syntax);
  bool negative = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // The sign is already gone and readUnsigned accepts none, so "--5" and "-" are both syntax
  // faults.
  const UnsignedReading reading = readUnsigned(text);
  if (reading.fault == NumberFault::syntax) return numberError(NumberFault::syntax);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // Range faults need no test of their own: they carry the largest 64-bit number, which exceeds
  // both limits. The negative side allows one more, since -9223372036854775808 fits and
  // +9223372036854775808 does not.
  if (!negative && reading.value >= kLimit) return numberError(NumberFault::range);
  if (negative && reading.value > kLimit) return numberError(NumberFault::range);
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value: 2^63 maps to
  // itself and converts to -2^63.
  if (negative) return static_cast<std::int64_t>(~reading.value + 1);
  return static_cast<std::int64_t>(reading.value);
}

// Accepts infinity and not-a-number as values, so callers that need a finite number must test for
// it, as validOptions does.
Result<double> parseFloat(std::string_view text) {
  double special = 0;
  if (const std::size_t n = readSpecialFloat(text, special); n != 0) {
    // The words must fill the whole text; "infin" counts as "inf" plus junk and is refused.
    if (n != text.size()) return numberError(NumberFault::syntax);
    return special;
  }
  std::string plain;
  if (!readFloatText(text, plain)) return numberError(NumberFault::syntax);
  // strtod rounds exactly, denormals included; the program never changes the C locale, so
  // the decimal point is ".".
  const double value = std::strtod(plain.c_str(), nullptr);
  // Infinity words returned earlier, so an infinite result here means overflow, as for "1e400".
  // Underflow is no error: "1e-400" yields 0.
  if (std::isinf(value)) return numberError(NumberFault::range);
  return value;
}

// Matches the listed spellings exactly, so "tRUE", "yes" and an empty text are errors.
Result<bool> parseSwitchWord(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Error(std::string(kParseErrorReason));
}

// Keeps the pointer, not the variable, so the target must outlive every parse. The default text is
// a snapshot and does not follow later changes of the value.
void OptionSet::add(std::string name, std::string help, std::string defaultText,
                    decltype(Option::target) target) {
  options_.push_back({std::move(name), std::move(help), std::move(defaultText), target});
}

void OptionSet::addText(std::string name, std::string* value, std::string help) {
  add(std::move(name), std::move(help), *value, value);
}

void OptionSet::addFloat(std::string name, double* value, std::string help) {
  add(std::move(name), std::move(help), shortestGText(*value), value);
}

void OptionSet::addInteger(std::string name, std::int64_t* value, std::string help) {
  add(std::move(name), std::move(help), std::to_string(*value), value);
}

void OptionSet::addSwitch(std::string name, bool* value, std::string help) {
  add(std::move(name), std::move(help), *value ? "true" : "false", value);
}

const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Writes each option as soon as it is read, so an error or a help request leaves the earlier ones
// already stored. A repeated option keeps its last value.
Result<ParsedArguments> OptionSet::parse(const std::vector<std::string>& args) {
  ParsedArguments parsed;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // The first argument that is not an option ends parsing. A lone "-" or an empty argument stays
    // positional, while "--" is consumed below and dropped.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + escapeText(arg));
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so "-host=a=b" gives the value "a=b", and "-host=" gives an empty
    // value rather than a missing one.
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Option* option = find(name);
    // The help names work only when no option was registered under them. The arguments after them
    // are not read.
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        parsed.helpRequested = true;
        return parsed;
      }
      return Error("flag provided but not defined: -" + escapeText(name));
    }
    const std::string shownName = escapeText(name);

    if (bool* const* flag = std::get_if<bool*>(&option->target)) {
      // A switch never takes the next argument: in "-version false" the word becomes positional
      // and ends parsing, so turning a switch off needs "-version=false".
      if (!hasValue) {
        **flag = true;
        continue;
      }
      auto word = parseSwitchWord(value);
      if (!word) {
        return Error("invalid boolean value " + quoteText(value) + " for -" + shownName + ": " +
                     word.error().message);
      }
      **flag = *word;
      continue;
    }

    // The next argument is taken whatever it looks like. This lets "-mbps -5" reach the number
    // reader, but "-host -role" stores "-role" as the host.
    if (!hasValue && next < args.size()) {
      hasValue = true;
      value = args[next++];
    }
    if (!hasValue) return Error("flag needs an argument: -" + shownName);
    Status failure;
    if (std::string* const* text = std::get_if<std::string*>(&option->target)) {
      **text = std::string(value);
    } else if (double* const* number = std::get_if<double*>(&option->target)) {
      auto reading = parseFloat(value);
      if (reading) {
        **number = *reading;
      } else {
        failure = reading.error();
      }
    } else if (std::int64_t* const* integer = std::get_if<std::int64_t*>(&option->target)) {
      auto reading = parseInteger(value);
      if (reading) {
        **integer = *reading;
      } else {
        failure = reading.error();
      }
    }
    // A failed reading was not stored, so the target still holds its earlier value.
    if (!failure.ok()) {
      return Error("invalid value " + quoteText(value) + " for flag -" + shownName + ": " +
                   failure.error().message);
    }
  }
  parsed.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parsed;
}

// Sorts pointers by name, leaving the registered options in their own order.
std::string OptionSet::optionList() const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* option : sorted) {
    out += "  -" + option->name;
    std::string_view typeWord;
    std::string_view zero;
    bool quoted = false;
    // The cases follow the order of the alternatives in Option::target. Reordering that variant
    // would still compile but print wrong type words.
    switch (option->target.index()) {
      case 0:
        typeWord = "string";
        zero = "";
        quoted = true;
        break;
      case 1:
        typeWord = "float";
        zero = "0";
        break;
      case 2:
        typeWord = "int";
        zero = "0";
        break;
      default:
        zero = "false";
        break;
    }
    if (!typeWord.empty()) {
      out += ' ';
      out += typeWord;
    }
    out += "\n    \t";
    // A help text of several lines keeps each line in the indented column.
    for (const char c : option->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // Compares texts, so each `zero` must be spelled as the add functions store it. A switch that
    // starts false shows no default; a port of 5201 shows "(default 5201)".
    if (option->defaultText != zero) {
      out += " (default ";
      out += quoted ? quoteText(option->defaultText) : option->defaultText;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

std::string_view defaultHost() { return VANTOR_DEFAULT_HOST; }

void addRunTargetOptions(OptionSet& set, const RunTargetFields& t) {
  set.addText("role", t.role, "节点：chongqing（上传）或 japan-mac（下载）");
  set.addText("host", t.host, "日本 Vantor IPv4 地址或域名");
  set.addText("iperf-path", t.iperfPath, "iperf3 程序路径，可省略自动查找");
  set.addInteger("iperf-port", t.iperfPort, "iperf3 测试端口");
  set.addInteger("probe-port", t.probePort, "UDP RTT 探针端口");
  set.addSwitch("token-stdin", t.tokenStdin, "从标准输入读一行密钥；默认交互隐藏输入");
}

void addProgramOptions(OptionSet& set, Options& options) {
  // The initializer goes by position. Several neighbours share a pointer type, so swapping two of
  // them compiles and sends one option's value to another's field.
  addRunTargetOptions(set, {&options.role, &options.host, &options.iperfPath, &options.iperfPort,
                            &options.probePort, &options.tokenStdin});
  set.addFloat("mbps", &options.mbps, "目标 UDP 码率 Mbps（0.1–25）");
  set.addInteger("duration", &options.duration, "测速秒数（5–60）");
  set.addText("output", &options.output, "报告路径；默认保存到下载文件夹并自动带时间");
  set.addSwitch("version", &options.version, "显示客户端版本并退出");
}

// Checks length and characters only, not whether the name resolves. An IPv6 address fails at its
// colon, and a leading '.' or '-' is refused.
bool validHostText(std::string_view host) {
  const auto alphanumeric = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c);
  };
  if (host.empty() || host.size() > 253 || !alphanumeric(host[0])) return false;
  return std::all_of(host.begin() + 1, host.end(),
                     [&](char c) { return alphanumeric(c) || c == '.' || c == '-'; });
}

// Call this after parsing, which accepts any number that fits its type. The bounds are inclusive:
// 0.1 and 25 Mbps, 5 and 60 seconds, and ports 1 and 65535 all pass.
bool validOptions(const Options& options) {
  if (options.role != "chongqing" && options.role != "japan-mac") return false;
  // Not-a-number compares false with both bounds below and would pass them, so it has to be
  // stopped here.
  if (!std::isfinite(options.mbps)) return false;
  if (options.mbps < 0.1 || options.mbps > 25) return false;
  if (options.duration < 5 || options.duration > 60) return false;
  if (options.iperfPort < 1 || options.iperfPort > 65535) return false;
  if (options.probePort < 1 || options.probePort > 65535) return false;
  return validHostText(options.host);
}

}  // namespace vantor
