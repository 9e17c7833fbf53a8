// The rule both ends apply to the text of the shared key.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantor {

// Length limits of a key, in bytes, once trimmed.
inline constexpr std::size_t kMinKeyBytes = 16;
inline constexpr std::size_t kMaxKeyBytes = 512;

// The key that `text` holds: `text` trimmed of leading and trailing ASCII and Unicode white
// space (a view into `text`); nothing when that is not kMinKeyBytes to kMaxKeyBytes long.
std::optional<std::string_view> trimmedKey(std::string_view text);

}  // namespace vantor
