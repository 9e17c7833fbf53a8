// The probe server program: options, key, socket, start line, log, hang-ups and serving.
#include "server_main.h"

#include "platform/wipe.h"
#include "probe_server.h"
#include "server_key.h"
#include "server_log.h"
#include "server_options.h"

namespace vantor {
namespace {

// Runs the server program from its arguments to an exit status. runProbeServer first deals with
// the modes that end at once (help, version, key generation), then takes the key, starts the
// optional log, creates the server and serves until stopped. The token is wiped on each of these
// paths, directly or in takeKey. While it serves, a HangupHandler passes hang-ups to reloadKey,
// which gives the running server a new key.
constexpr const char* kProgram = "vantor-probe-server: ";

Result<SecretBytes> takeKey(const ServerOptions& options, std::optional<std::string>& token,
                            std::ostream& err) {
  std::string warning;
  auto key = loadServerKey(options.keyFile, token, &warning);
  // The warning is shown only with a usable key; otherwise the caller prints the error alone.
  if (key && !warning.empty()) err << kProgram << warning << "\n";
  // Wiped even when a key file was used and the token was never looked at. It must come after
  // loadServerKey, which reads it.
  if (token) secureWipe(*token);
  return key;
}

// A hang-up reads the key file again: a usable key replaces the one in use, for every request
// from then on; any other outcome keeps the old key. Either way one log line says what came of
// it (on standard error as well without --log, where a failure would otherwise go unseen).
void reloadKey(const ServerOptions& options, ProbeServer& server, ServerLog* log,
               std::ostream& err) {
  std::string line;
  bool replaced = false;
  // takeKey has wiped the token by now, so only a key file can be read again.
  if (!options.keyFile) {
    line = "hang-up: the key came from PROBE_TOKEN, which cannot be read again; the key stays";
  } else if (auto key = loadServerKey(options.keyFile, std::nullopt)) {
    server.replaceKey(std::move(*key));
    replaced = true;
    line = "hang-up: key read again from key file \"" + *options.keyFile + "\"";
  } else {
    line = "hang-up: the key stays as it was: " + key.error().message;
  }
  if (log != nullptr) {
    log->post(line);
  } else if (!replaced) {
    err << kProgram << line << "\n";
  }
}

}  // namespace

void HangupHandler::operator()() {
  MutexLock lock(mu_);
  // The handler must not call set on this object, since mu_ is already held here.
  if (handler_) handler_();
}

void HangupHandler::set(std::function<void()> handler) {
  MutexLock lock(mu_);
  handler_ = std::move(handler);
}

int runProbeServer(const std::vector<std::string>& args, std::optional<std::string> token,
                   std::ostream& out, std::ostream& err, const ContextPtr& stop,
                   const ServerHooks& hooks) {
  auto options = parseServerOptions(args);
  // Help wins over --version and --generate-key, but not over a bad command line, which still ends
  // with status 2.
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
  if (options->version) {
    if (token) secureWipe(*token);
    out << "vantor-probe-server " << kServerVersion << "\n";
    return 0;
  }
  if (options->generateKey) {
    if (token) secureWipe(*token);
    if (auto failure = writeNewKey(*options->generateKey, out, options->replace); !failure.ok()) {
      err << kProgram << failure.error().message << "\n";
      return 1;
    }
    // The parser refuses --replace with "-", so this branch has a real path. A key printed to
    // `out` gets neither message, which leaves the key alone on the stream.
    if (options->replace) {
      out << "vantor-probe-server: replaced the key in \"" << *options->generateKey
          << "\"; send SIGHUP to a running server to use it\n";
    } else if (*options->generateKey != "-") {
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
  // Declared before `server` and therefore destroyed after it, so that the server's log pointer
  // stays valid for as long as the server exists.
  std::optional<ServerLog> log;
  if (options->log) {
    auto write = hooks.logOutput;
    if (!write) write = [&out](std::string_view lines) { out << lines << std::flush; };
    log.emplace(std::move(write), ServerLog::Options{4096, options->logInterval});
  }
  ServerLog* logPtr = log ? &*log : nullptr;
  auto server = ProbeServer::create(options->config, std::move(*key), logPtr);
  if (!server) {
    err << kProgram << server.error().message << "\n";
    return 1;
  }
  // Asks the server for its address instead of repeating the option: with port 0 the system picks
  // the port. std::endl flushes the line before serve blocks, so a waiting parent process sees it.
  out << "vantor-probe-server listening on udp " << (*server)->localEndpoint().text()
      << " (version " << kServerVersion << ")" << std::endl;
  if (hooks.hangups != nullptr) {
    hooks.hangups->set([&] { reloadKey(*options, **server, logPtr, err); });
  }
  auto failure = (*server)->serve(stop);
  // Removed before either return, because the handler refers to locals of this function. set waits
  // for a running reload to end, so none can touch the server after this.
  if (hooks.hangups != nullptr) hooks.hangups->set({});
  if (!failure.ok()) {
    err << kProgram << failure.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vantor
