// Parsing the probe server's command line.
#include "server_options.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace vantor {
namespace {

using namespace std::chrono_literals;

// One option: a switch sets itself when present; an option with a value parses it into the
// options and returns what it expected when the text does not fit.
struct OptionSpec {
  // Without leading dashes, since parseServerOptions strips them before it compares.
  std::string_view name;
  // When false, any "=value" is refused and `apply` gets an empty view; when true, `apply` gets
  // the text after "=" or the next argument.
  bool takesValue;
  // Returns nothing on success, else a phrase to follow "expected", as in: invalid value "0" for
  // --threads: expected a whole number from 1 to 64.
  std::function<std::optional<std::string>(ServerOptions&, std::string_view)> apply;
};

// A plain decimal number from `min` to `max`: no sign, no white space, no other base.
std::optional<std::uint64_t> parseWhole(std::string_view text, std::uint64_t min,
                                        std::uint64_t max) {
  std::uint64_t value = 0;
  // Emptiness is tested first, because front() on an empty view is undefined.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. "12s" parses as 12 but stops at the "s", and "0x10" stops after the 0;
  // 18446744073709551616, one more than 64 bits hold, sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// An option whose value is a whole number in [min, max], stored through `store`.
template <class Store>
OptionSpec wholeOption(std::string_view name, std::uint64_t min, std::uint64_t max, Store store) {
  // The lambda captures by value because it is kept in the static table long after this call has
  // returned.
  return {name, true,
          [min, max, store](ServerOptions& o, std::string_view text) -> std::optional<std::string> {
            auto value = parseWhole(text, min, max);
            if (!value) {
              return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
            }
            // Only a value in range gets here, so the casts to narrower types in the table lose
            // nothing: --threads ends at 64 and --hello-rate at 1'000'000.
            store(o, *value);
            return std::nullopt;
          }};
}

OptionSpec switchOption(std::string_view name, bool ServerOptions::*field) {
  // The pointer to member lets one function serve every plain switch of ServerOptions. A switch
  // can only be turned on, so giving it twice changes nothing.
  return {name, false, [field](ServerOptions& o, std::string_view) -> std::optional<std::string> {
            o.*field = true;
            return std::nullopt;
          }};
}

OptionSpec configSwitch(std::string_view name, bool ServerConfig::*field) {
  // Works like switchOption, but sets a field of the nested `config`, which is handed to the
  // server as it is.
  return {name, false, [field](ServerOptions& o, std::string_view) -> std::optional<std::string> {
            o.config.*field = true;
            return std::nullopt;
          }};
}

// Built on the first call and kept until the program ends, so a pointer to an entry stays valid.
// Each name may appear once only, since the lookup would silently take the last of two. A new
// option needs its line in serverUsage as well, because the help text is not made from this table.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> kOptions = {
      {"listen", true,
       [](ServerOptions& o, std::string_view text) -> std::optional<std::string> {
         auto endpoint = parseIpv4Endpoint(text);
         if (!endpoint) return "an IPv4 address and port such as 127.0.0.1:58761";
         o.config.listen = *endpoint;
         return std::nullopt;
       }},
      {"key-file", true,
       [](ServerOptions& o, std::string_view text) -> std::optional<std::string> {
         // "--key-file=" carries a value that is present but empty. Refusing it here keeps an
         // empty path from counting as a chosen key file.
         if (text.empty()) return "a file path";
         o.keyFile = std::string(text);
         return std::nullopt;
       }},
      {"generate-key", true,
       [](ServerOptions& o, std::string_view text) -> std::optional<std::string> {
         if (text.empty()) return "a file path, or - for standard output";
         // A "-" is stored as it stands; writeNewKey and the check at the end of
         // parseServerOptions give it its meaning.
         o.generateKey = std::string(text);
         return std::nullopt;
       }},
      wholeOption(
          "max-skew", 0, 31'536'000,
          [](ServerOptions& o, std::uint64_t v) { o.config.maxSkew = std::chrono::seconds(v); }),
      wholeOption("idle-timeout", 1, 86'400,
                  [](ServerOptions& o, std::uint64_t v) {
                    // The lower bound of 1 makes "--idle-timeout 0" a command line error instead
                    // of a way to turn the timeout off.
                    o.config.idleTimeout = std::chrono::seconds(v);
                  }),
      wholeOption("max-sessions", 1, 1'000'000,
                  [](ServerOptions& o, std::uint64_t v) { o.config.maxSessions = v; }),
      wholeOption("max-per-address", 0, 1'000'000,
                  [](ServerOptions& o, std::uint64_t v) { o.config.maxPerAddress = v; }),
      wholeOption("hello-rate", 0, 1'000'000,
                  [](ServerOptions& o, std::uint64_t v) {
                    o.config.helloRate = static_cast<std::uint32_t>(v);
                  }),
      wholeOption(
          "threads", 1, 64,
          [](ServerOptions& o, std::uint64_t v) { o.config.threads = static_cast<unsigned>(v); }),
      switchOption("log", &ServerOptions::log),
      wholeOption(
          "log-interval", 0, 86'400,
          [](ServerOptions& o, std::uint64_t v) { o.logInterval = std::chrono::seconds(v); }),
      switchOption("replace", &ServerOptions::replace),
      switchOption("help", &ServerOptions::help),
      switchOption("version", &ServerOptions::version),
      wholeOption("drop-hellos", 0, 1'000'000'000,
                  [](ServerOptions& o, std::uint64_t v) { o.config.dropHellos = v; }),
      wholeOption("drop-echo-percent", 0, 100,
                  [](ServerOptions& o, std::uint64_t v) {
                    o.config.dropEchoPercent = static_cast<unsigned>(v);
                  }),
      wholeOption("seed", 0, std::numeric_limits<std::uint64_t>::max(),
                  [](ServerOptions& o, std::uint64_t v) { o.config.seed = v; }),
      wholeOption("echo-delay-ms", 0, 60'000,
                  [](ServerOptions& o, std::uint64_t v) {
                    // The bounds are in the option's own unit: 60'000 is one minute here, in
                    // milliseconds, while the timeouts above count seconds.
                    o.config.echoDelay = std::chrono::milliseconds(v);
                  }),
      wholeOption("late-every", 0, 1'000'000'000,
                  [](ServerOptions& o, std::uint64_t v) { o.config.lateEvery = v; }),
      wholeOption("late-ms", 0, 60'000,
                  [](ServerOptions& o, std::uint64_t v) {
                    o.config.lateDelay = std::chrono::milliseconds(v);
                  }),
      configSwitch("duplicate-echoes", &ServerConfig::duplicateEchoes),
      configSwitch("corrupt-mac", &ServerConfig::corruptMac),
      configSwitch("silent", &ServerConfig::silent),
  };
  return kOptions;
}

}  // namespace

// Applies the options from left to right as it meets them and stops at the first error. A repeated
// option overwrites the earlier value, so "--threads 2 --threads 4" gives 4. What depends on two
// options is checked after the loop, so that their order does not matter.
Result<ServerOptions> parseServerOptions(const std::vector<std::string>& args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size test comes first so that arg[0] exists. It also refuses a lone "-", which is
    // accepted only as an option's value; "--" does not end the options here but is an error.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      return Error("unexpected argument \"" + std::string(arg) + "\"");
    }
    // One dash and two mean the same, so "-log" equals "--log".
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so a value may contain more of them: "--key-file=a=b" has the
    // name "key-file" and the value "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Messages show the name with two dashes, however it was typed, and without its value.
    const std::string flag = "--" + std::string(name);
    // Comes before the table lookup, so that these names get an explanation instead of "unknown
    // flag". The message leaves the value out, so a key typed as "--key=..." is not printed back.
    if (name == "key" || name == "token") {
      return Error(flag +
                   " is not accepted: the key never comes from the command line; set "
                   "PROBE_TOKEN or use --key-file PATH");
    }
    const OptionSpec* spec = nullptr;
    for (const auto& candidate : optionTable()) {
      // Names must match in full; abbreviations are unknown flags.
      if (candidate.name == name) spec = &candidate;
    }
    if (spec == nullptr) return Error("unknown flag: " + flag);
    if (!spec->takesValue) {
      // Tests whether a value is present, not what it says, so "--log=" is refused like "--log=1".
      if (value) return Error("flag takes no value: " + flag);
      // The result can be ignored: the entries without a value all come from switchOption and
      // configSwitch, whose functions return nothing to report.
      spec->apply(options, {});
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error("flag needs a value: " + flag);
      // Takes the next argument whatever it looks like, which is what lets "--generate-key -"
      // work; it also means that "--key-file --log" names a file called "--log". Advancing `i`
      // keeps the loop from parsing the value as an option.
      value = args[++i];
    }
    if (auto expected = spec->apply(options, *value)) {
      return Error("invalid value \"" + std::string(*value) + "\" for " + flag + ": expected " +
                   *expected);
    }
  }
  // Replacing needs a named file, and standard output has none. The test for a missing value comes
  // first, so that the path is read only when there is one.
  if (options.replace && (!options.generateKey || *options.generateKey == "-")) {
    return Error("--replace goes with --generate-key FILE");
  }
  return options;
}

// The defaults and limits in this text are written by hand, so changing one in the table or in the
// option structs means changing it here too. The text ends with its own newline, and
// runProbeServer prints it unchanged.
std::string serverUsage() {
  return "Usage: vantor-probe-server [options]\n"
         "\n"
         "Answers PRT1 round-trip probes over UDP: authenticated hellos get a session, and\n"
         "probes of that session get an echo. The key comes from the PROBE_TOKEN environment\n"
         "variable or from --key-file, never from the command line.\n"
         "\n"
         "Options:\n"
         "  --listen ADDR:PORT       IPv4 address and UDP port to serve (default 127.0.0.1:58761)\n"
         "  --key-file PATH          read the key from PATH instead of PROBE_TOKEN\n"
         "  --generate-key FILE      write a new random key to FILE, a new file that only its\n"
         "                           owner can read (- prints it instead), and exit\n"
         "  --replace                with --generate-key, replace the key in FILE at once (a\n"
         "                           file beside it renamed over it, with its owner and mode);\n"
         "                           then SIGHUP makes a running server read it\n"
         "  --max-skew SECONDS       refuse hellos whose clock is further off (default 300)\n"
         "  --idle-timeout SECONDS   end a session after this long without requests (default 120)\n"
         "  --max-sessions N         refuse hellos beyond N open sessions (default 1024)\n"
         "  --max-per-address N      sessions one client address may hold (default: an eighth\n"
         "                           of --max-sessions)\n"
         "  --hello-rate N           hello replies one client address may get a second, and\n"
         "                           four times N at once; 0: no limit (default 5)\n"
         "  --threads N              serve from N threads, each with its own socket (default 1)\n"
         "  --log                    print a line for each event, with its UTC time\n"
         "  --log-interval SECONDS   with --log, a summary line this often; 0: none (default 60)\n"
         "  --help                   print this text\n"
         "  --version                print the version and exit\n"
         "\n"
         "Fault switches, for testing clients only:\n"
         "  --drop-hellos N          ignore the first N acceptable hellos\n"
         "  --drop-echo-percent P    drop P percent of the echoes (0 to 100), chosen by --seed\n"
         "  --seed N                 seed of the choice of dropped echoes (default 1)\n"
         "  --echo-delay-ms D        send every echo D milliseconds late\n"
         "  --late-every N           send every Nth echo --late-ms late instead\n"
         "  --late-ms D              delay of those late echoes (default 2500)\n"
         "  --duplicate-echoes       send every echo twice\n"
         "  --corrupt-mac            flip one bit of the MAC of every reply\n"
         "  --silent                 answer nothing\n";
}

}  // namespace vantor
