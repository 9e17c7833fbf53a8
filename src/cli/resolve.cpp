// Server address resolution: strict IPv4 literals as they are, names through a bounded lookup.
#include "cli/resolve.h"

#include "platform/ipv4.h"

namespace vantor {

Result<std::string> resolveIPv4(const ContextPtr& ctx, const std::string& host,
                                const IPv4Lookup& lookup) {
  if (parseIpv4Address(host)) return host;
  const ContextPtr limited = Context::withTimeout(ctx, kResolveTimeout);
  auto addresses = lookupIPv4(limited, host, lookup);
  // The limited context goes with this frame, which also stops its timer.
  if (!addresses.ok() || addresses->empty()) return Error(kResolveFailed);
  return addresses->front();
}

}  // namespace vantor
