// IPv4-only name lookup that a caller can abandon when its context ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace vantor {

// A blocking name lookup for IPv4 addresses only: the addresses of `host` in dotted-decimal
// form, in the resolver's order, or an error with the resolver's text. It may take as long as
// it likes; it must be safe to run on a thread of its own while its caller has moved on.
using IPv4Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The operating system's resolver asked for IPv4 addresses only. Names in the special-use
// domain "invalid" are answered as not found without asking anyone, as such names never
// resolve.
Result<std::vector<std::string>> systemIPv4Lookup(const std::string& host);

// Runs `lookup` for `host` on a worker thread of its own and waits for its answer or for `ctx`
// to end, whichever comes first. When `ctx` ends first, its error is returned at once (kind
// `cancelled` or `timeout`) and the worker is left to finish alone: it holds its own share of
// the lookup's state, so its late answer is dropped without touching the caller, and the
// thread and the state are gone once the lookup returns.
Result<std::vector<std::string>> lookupIPv4(const ContextPtr& ctx, const std::string& host,
                                            const IPv4Lookup& lookup = systemIPv4Lookup);

}  // namespace vantor
