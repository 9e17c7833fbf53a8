// The operating system's IPv4 name lookup on POSIX systems.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/resolver_system.h"

namespace vantor {

// Asks getaddrinfo for IPv4 entries and turns its linked list into dotted text. The list is owned
// by a unique_ptr, so each later exit frees it, and the strings returned are copies that outlive
// it.
Result<std::vector<std::string>> askSystemResolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type is named so that an address is not listed once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, so it is read before another call can change it.
    if (rc == EAI_SYSTEM) return Error(std::generic_category().message(errno));
    return Error(::gai_strerror(rc), rc == EAI_NONAME ? ErrorKind::notFound : ErrorKind::other);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  std::vector<std::string> addresses;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr ||
        a->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      continue;
    }
    sockaddr_in v4{};
    std::memcpy(&v4, a->ai_addr, sizeof v4);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) continue;
    // A linear search keeps the resolver's order, which sorting would lose.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace vantor
