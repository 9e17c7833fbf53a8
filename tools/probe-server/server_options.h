// The probe server's command line: its options, their parser and the help text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "probe_server.h"

namespace vantor {

// Everything the command line sets.
struct ServerOptions {
  ServerConfig config;
  std::optional<std::string> keyFile;      // --key-file; without it the key is PROBE_TOKEN
  std::optional<std::string> generateKey;  // --generate-key: write a new key here, then exit
  bool replace = false;                    // --replace: --generate-key may replace a key file
  bool log = false;                        // --log: events on standard output
  std::chrono::seconds logInterval{60};    // --log-interval: summary line period; 0: none
  bool help = false;                       // --help: print the help text and do nothing else
  bool version = false;                    // --version: print the version line, nothing else
};

// The version of the server, the same as the client's it is released with.
inline constexpr const char* kServerVersion = VANTOR_VERSION;

// Parses the arguments that follow the program name. Each option is "--name" or "-name", its
// value either after "=" or in the next argument; switches take no value. Numbers are plain
// decimal within each option's range. The error's text is final, one line without the
// newline, e.g. `invalid value "x" for --drop-hellos: expected a whole number from 0 to
// 1000000000`. The key itself is refused as an option: it never comes from the command line.
// --replace is refused without --generate-key FILE.
Result<ServerOptions> parseServerOptions(const std::vector<std::string>& args);

// The text that --help prints, ending in a newline.
std::string serverUsage();

}  // namespace vantor
