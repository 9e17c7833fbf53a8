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

#include "platform/resolver.h"
#include "platform/unicode.h"

namespace vantor {
namespace {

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

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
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
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace vantor
