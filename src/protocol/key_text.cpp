// The key's text rule.
#include "protocol/key_text.h"

#include "platform/unicode.h"

namespace vantor {

std::optional<std::string_view> trimmedKey(std::string_view text) {
  const std::string_view key = trimSpace(text);
  // Both limits are inclusive and count trimmed bytes: 16 and 512 pass, 15 and 513 give nothing.
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) return std::nullopt;
  return key;
}

}  // namespace vantor
