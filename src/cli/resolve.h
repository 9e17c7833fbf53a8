// Resolving the server to the one IPv4 address that the whole run uses.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/resolver.h"
#include "platform/result.h"

namespace vantor {

inline constexpr const char* kResolveFailed =
    "无法解析 Vantor 的 IPv4 地址，请检查网络或服务器域名。";

// How long a name lookup may take.
inline constexpr Nanos kResolveTimeout = std::chrono::seconds(5);

// Returns `host` itself when it is a strict IPv4 literal (see parseIpv4Address), at once and
// whatever the state of `ctx`. Otherwise looks it up with `lookup` (IPv4 addresses only) under
// a context that ends with `ctx` or 5 seconds from now, and returns the first address of the
// answer. Any failure, the 5 seconds passing, the end of `ctx` or an empty answer gives
// kResolveFailed; the call then returns at once even while the lookup still runs.
Result<std::string> resolveIPv4(const ContextPtr& ctx, const std::string& host,
                                const IPv4Lookup& lookup = systemIPv4Lookup);

}  // namespace vantor
