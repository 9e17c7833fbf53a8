// The probe server program: options, key, socket, start line and serving.
#include "server_main.h"

#include "platform/wipe.h"
#include "probe_server.h"
#include "server_key.h"
#include "server_options.h"

namespace vantor {
namespace {

constexpr const char* kProgram = "vantor-probe-server: ";

Result<SecretBytes> takeKey(const ServerOptions& options, std::optional<std::string>& token,
                            std::ostream& err) {
  std::string warning;
  auto key = loadServerKey(options.keyFile, token, &warning);
  if (key && !warning.empty()) err << kProgram << warning << "\n";
  if (token) secureWipe(*token);
  return key;
}

}  // namespace

int runProbeServer(const std::vector<std::string>& args, std::optional<std::string> token,
                   std::ostream& out, std::ostream& err, const ContextPtr& stop) {
  auto options = parseServerOptions(args);
  if (!options || options->help) {
    if (token) secureWipe(*token);
    if (!options) {
      err << kProgram << options.error().message << "\n"
          << "Run vantor-probe-server --help for the options.\n";
      return 2;
    }
    out << serverUsage();
    return 0;
  }
  if (options->generateKey) {
    if (token) secureWipe(*token);
    if (auto failure = writeNewKey(*options->generateKey, out)) {
      err << kProgram << failure->message << "\n";
      return 1;
    }
    if (*options->generateKey != "-") {
      out << "vantor-probe-server: wrote a new key to \"" << *options->generateKey
          << "\", readable by its owner only\n";
    }
    return 0;
  }
  auto key = takeKey(*options, token, err);
  if (!key) {
    err << kProgram << key.error().message << "\n";
    return 2;
  }
  auto server =
      ProbeServer::create(options->config, std::move(*key), options->log ? &out : nullptr);
  if (!server) {
    err << kProgram << server.error().message << "\n";
    return 1;
  }
  out << "vantor-probe-server listening on udp " << (*server)->localEndpoint().text() << std::endl;
  if (auto failure = (*server)->serve(stop)) {
    err << kProgram << failure->message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vantor
