// The parts of paths and files that no system call touches: the home folder's variable and
// lexical cleaning over a path's elements.
#include "platform/files.h"

#include <vector>

#include "platform/env.h"
#include "platform/path_elements.h"

namespace vantor {

std::optional<std::string> homeDirectory() {
#ifdef _WIN32
  auto home = getEnv("USERPROFILE");
#else
  auto home = getEnv("HOME");
#endif
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::string cleanElements(std::string_view path, bool rooted, std::string_view separators,
                          char separator) {
  std::vector<std::string_view> kept;
  std::size_t leadingDotDots = 0;  // ".." elements of a relative path that nothing can cancel
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (kept.size() > leadingDotDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    kept.push_back(element);
  }
  if (kept.empty()) return rooted ? std::string(1, separator) : std::string(".");
  std::string out = rooted ? std::string(1, separator) : std::string();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += separator;
    out += kept[i];
  }
  return out;
}

}  // namespace vantor
