// The command line: a small typed option parser, number syntax, and the program's ten options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace vantor {

// Reasons shown after "invalid value ...: " when an option value cannot be read.
inline constexpr std::string_view kParseErrorReason = "parse error";
inline constexpr std::string_view kOutOfRangeReason = "value out of range";

// Reads a 64-bit signed integer: an optional sign, then digits in base 16 after 0x/0X, base 8
// after 0o/0O or a leading 0, base 2 after 0b/0B, else base 10; single underscores may stand
// between digits or after a base prefix. Fails with the reason kOutOfRangeReason when the
// number does not fit, and kParseErrorReason for anything else.
Result<std::int64_t> parseInteger(std::string_view text);

// Reads a 64-bit float: decimal or hexadecimal (0x, with a mandatory p exponent) notation with
// optional sign and single underscores between digits, or one of inf, infinity (optionally
// signed) and nan in any letter case. A magnitude too large for a double fails with
// kOutOfRangeReason; one too small becomes a denormal or zero. Anything else fails with
// kParseErrorReason.
Result<double> parseFloat(std::string_view text);

// Reads a switch value: 1 t T TRUE true True, or 0 f F FALSE false False. Anything else fails
// with kParseErrorReason.
Result<bool> parseSwitchWord(std::string_view text);

// What a successful parse leaves besides the option values.
struct ParsedArguments {
  bool helpRequested = false;           // -h/-help was named; parsing stopped there
  std::vector<std::string> positional;  // the arguments after the options
};

// A set of named, typed options bound to variables. The value that a variable holds when its
// option is added is that option's default. The variables must outlive the set.
class OptionSet {
 public:
  void addText(std::string name, std::string* value, std::string help);
  void addFloat(std::string name, double* value, std::string help);
  void addInteger(std::string name, std::int64_t* value, std::string help);
  void addSwitch(std::string name, bool* value, std::string help);

  // Parses `args` from left to right into the bound variables; the last value of an option
  // counts. Options end at "--" (consumed), at a lone "-" or at the first argument that does
  // not begin with "-"; the rest is positional. A name may have one or two dashes and its
  // value may follow "=" or come as the next argument; a switch takes a value only after "=".
  // "h" and "help", when no option has that name, stop parsing with helpRequested set.
  // Fails with the one-line message that the user sees (without a line feed).
  Result<ParsedArguments> parse(const std::vector<std::string>& args);

  // The list of options in ascending byte order of their names: per option, "  -name" plus
  // " type" for options that take a value, a line feed, four spaces and a tab, the help text,
  // and " (default ...)" when the default is not the zero value of its type; each entry ends
  // with a line feed.
  std::string optionList() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string defaultText;
    std::variant<std::string*, double*, std::int64_t*, bool*> target;
  };

  const Option* find(std::string_view name) const;
  void add(std::string name, std::string help, std::string defaultText,
           decltype(Option::target) target);

  std::vector<Option> options_;
};

// The built-in server address, fixed when the program is built.
std::string_view defaultHost();

// The values of one run's options; a fresh object holds the defaults.
struct Options {
  std::string role = "chongqing";
  std::string host = std::string(defaultHost());
  double mbps = 25;
  std::int64_t duration = 30;
  std::string output;
  std::string iperfPath;
  std::int64_t iperfPort = 5201;
  std::int64_t probePort = 58761;
  bool tokenStdin = false;
  bool version = false;

  friend bool operator==(const Options&, const Options&) = default;
};

// Adds the ten options of the program to `set`, bound to the fields of `options`, whose
// current values become the defaults. `options` must outlive `set`.
void addProgramOptions(OptionSet& set, Options& options);

// The options that name where and how a run reaches the server, with the client's names and
// help texts, for the programs that run the client: role, host, iperf-path, iperf-port,
// probe-port and token-stdin, bound to the fields of `target`, whose current values become the
// defaults. The fields must outlive `set`.
struct RunTargetFields {
  std::string* role;
  std::string* host;
  std::string* iperfPath;
  std::int64_t* iperfPort;
  std::int64_t* probePort;
  bool* tokenStdin;
};
void addRunTargetOptions(OptionSet& set, const RunTargetFields& target);

// True when `host` is 1 to 253 bytes, the first an ASCII letter or digit and every further
// byte an ASCII letter, digit, "." or "-".
bool validHostText(std::string_view host);

// True when the options describe a run that may start: a known role (case matters), a finite
// rate of 0.1 to 25 Mbps, 5 to 60 seconds, both ports within 1 to 65535 and a valid host text.
bool validOptions(const Options& options);

}  // namespace vantor
