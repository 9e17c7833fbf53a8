// IPv4 endpoint text.
#include "platform/ipv4.h"

namespace vantor {

std::string Ipv4Endpoint::text() const {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += '.';
    // std::to_string takes the byte as an int, so 127 is written as three digits.
    out += std::to_string(address[i]);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vantor
