// Abandonable name lookups: a worker with shared, reference-counted state, detached when its
// caller stops waiting; and the checks made before the system's resolver is asked.
#include "platform/resolver.h"

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "platform/resolver_system.h"
#include "platform/signal.h"
#include "platform/unicode.h"

namespace vantor {
namespace {

// Shared by the caller and the worker; whichever lets go last frees it.
struct PendingLookup {
  Signal answered;
  Mutex mu;
  std::optional<Result<std::vector<std::string>>> answer GUARDED_BY(mu);
};

bool inInvalidDomain(const std::string& host) {
  std::string name = toLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::string_view kInvalid = "invalid";
  return name == kInvalid || (name.size() > kInvalid.size() && name.ends_with(kInvalid) &&
                              name[name.size() - kInvalid.size() - 1] == '.');
}

}  // namespace

Result<std::vector<std::string>> systemIPv4Lookup(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Error("invalid host name", ErrorKind::notFound);
  }
  if (inInvalidDomain(host)) return Error("no such host", ErrorKind::notFound);
  return askSystemResolver(host);
}

Result<std::vector<std::string>> lookupIPv4(const ContextPtr& ctx, const std::string& host,
                                            const IPv4Lookup& lookup) {
  if (ctx->done()) return ctx->error();
  auto pending = std::make_shared<PendingLookup>();
  // The worker holds its own copies of everything it uses, so it may outlive this call.
  std::thread worker([pending, host, lookup] {
    auto result = lookup(host);
    {
      MutexLock lock(pending->mu);
      pending->answer.emplace(std::move(result));
    }
    pending->answered.raise();
  });

  if (waitAny({&pending->answered, &ctx->doneSignal()}, std::nullopt) != 0) {
    worker.detach();
    return ctx->error();
  }
  // Joined, not detached, whenever it has answered: mingw-w64's thread library can leave a
  // thread that is created while a detached one ends waiting forever to start.
  worker.join();
  MutexLock lock(pending->mu);
  return std::move(*pending->answer);
}

}  // namespace vantor
