// Abandonable name lookups: a detached worker with shared, reference-counted state.
#include "platform/resolver.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/signal.h"

namespace vantor {
namespace {

// Shared by the caller and the worker; whichever lets go last frees it.
struct PendingLookup {
  Signal answered;
  std::mutex mu;  // guards answer
  std::optional<Result<std::vector<std::string>>> answer;
};

}  // namespace

Result<std::vector<std::string>> lookupIPv4(const ContextPtr& ctx, const std::string& host,
                                            const IPv4Lookup& lookup) {
  if (ctx->done()) return ctx->error();
  auto pending = std::make_shared<PendingLookup>();
  std::jthread worker([pending, host, lookup] {
    auto result = lookup(host);
    {
      std::lock_guard lock(pending->mu);
      pending->answer.emplace(std::move(result));
    }
    pending->answered.raise();
  });
  // The worker holds its own copies of everything it uses, so it may outlive this call.
  worker.detach();

  if (waitAny({&pending->answered, &ctx->doneSignal()}, std::nullopt) != 0) return ctx->error();
  std::lock_guard lock(pending->mu);
  return std::move(*pending->answer);
}

}  // namespace vantor
