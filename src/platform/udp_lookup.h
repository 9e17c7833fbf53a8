// The system resolver's IPv4 lookup behind resolveUdp4, one per system.
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/udp_server.h"

namespace vantor {

// The first IPv4 address the system resolver gives for `host` (a name or a dotted-decimal
// address, without NUL bytes), with port 0. Errors read "lookup HOST: TEXT", kind `notFound`
// when the resolver answered without an address.
Result<Ipv4Endpoint> lookupIpv4(const std::string& host);

}  // namespace vantor
