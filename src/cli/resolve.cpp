// Server address resolution: strict IPv4 literals as they are, names through a bounded lookup.
#include "cli/resolve.h"

namespace vantor {

bool isStrictIPv4Literal(const std::string& host) {
  int fields = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    ++fields;
    if (fields == 4) return i == host.size();
    if (i >= host.size() || host[i] != '.') return false;
    ++i;
  }
}

Result<std::string> resolveIPv4(const ContextPtr& ctx, const std::string& host,
                                const IPv4Lookup& lookup) {
  if (isStrictIPv4Literal(host)) return host;
  const ContextPtr limited = Context::withTimeout(ctx, kResolveTimeout);
  auto addresses = lookupIPv4(limited, host, lookup);
  // The limited context goes with this frame, which also stops its timer.
  if (!addresses.ok() || addresses->empty()) return Error(kResolveFailed);
  return addresses->front();
}

}  // namespace vantor
