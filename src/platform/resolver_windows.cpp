// The operating system's IPv4 name lookup on Windows, through GetAddrInfoW so that names
// outside ASCII reach the resolver intact.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string_view>

#include "platform/resolver_system.h"
#include "platform/win32_support.h"

namespace vantor {

// Converts the name to UTF-16, asks GetAddrInfoW for IPv4 entries and formats each distinct
// address by hand. Winsock has to be ready before the query, and the list is freed only after its
// addresses have been copied into strings.
Result<std::vector<std::string>> askSystemResolver(const std::string& host) {
  if (!winsockReady()) return Error("Winsock could not be started");

  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* found = nullptr;
  const int rc = ::GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // Both codes mean that there is no address to give, either no such host or a name without data
    // of this type; other failures keep the kind `other`.
    const bool missing = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA;
    return Error(systemErrorText(static_cast<unsigned long>(rc)),
                 missing ? ErrorKind::notFound : ErrorKind::other);
  }
  std::vector<std::string> addresses;
  for (const ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr || a->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
    std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                       std::to_string(b[2]) + "." + std::to_string(b[3]);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  ::FreeAddrInfoW(found);
  return addresses;
}

}  // namespace vantor
