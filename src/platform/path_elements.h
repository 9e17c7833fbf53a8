// Lexical path cleaning over the elements of a path, shared by every system's path rules
// (defined in files.cpp). Internal to platform; included only by files*.cpp.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

// The elements of `path` (split at every byte in `separators`) after lexical cleaning: empty
// and "." elements go, ".." removes the element before it, a ".." with nothing before it is
// dropped when `rooted` and kept otherwise. Returns the elements joined with `separator`,
// preceded by it when `rooted`; "." when nothing remains of a relative path.
std::string cleanElements(std::string_view path, bool rooted, std::string_view separators,
                          char separator);

}  // namespace vantor
