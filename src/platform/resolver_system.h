// The system's own IPv4 lookup, one per system in resolver_*.cpp. Internal to platform.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace vantor {

// Asks the operating system's resolver for the IPv4 addresses of `host` (not empty, no NUL),
// each once, in dotted-decimal form in the resolver's order; an error with the resolver's text
// (kind `notFound` when the name has no address) otherwise.
Result<std::vector<std::string>> askSystemResolver(const std::string& host);

}  // namespace vantor
