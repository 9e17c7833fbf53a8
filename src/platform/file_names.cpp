// Windows' naming rules over a path's text.
#include "platform/file_names.h"

#include <array>

namespace vantor {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t elementEndFrom(std::string_view path, std::size_t pos) {
  while (pos < path.size() && !isSeparator(path[pos])) ++pos;
  return pos;
}

bool equalsAscii(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Where the elements of `path` begin after its volume, and whether it is a "\\?\" path, which
// the system passes on without reading device names into it.
struct Volume {
  std::size_t length = 0;
  bool literal = false;
};

Volume volumeOf(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char d = path[0];
    if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) return {2, false};
  }
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return {};
  const std::size_t firstEnd = elementEndFrom(path, 2);
  const std::string_view first = path.substr(2, firstEnd - 2);
  if (firstEnd >= path.size()) return {path.size(), false};
  const std::size_t secondEnd = elementEndFrom(path, firstEnd + 1);
  if (first != "." && first != "?") return {secondEnd, false};  // \\host\share
  const bool literal = first == "?";
  const std::string_view second = path.substr(firstEnd + 1, secondEnd - firstEnd - 1);
  if (!equalsAscii(second, "UNC") || secondEnd >= path.size()) return {secondEnd, literal};
  const std::size_t hostEnd = elementEndFrom(path, secondEnd + 1);
  if (hostEnd >= path.size()) return {path.size(), literal};
  return {elementEndFrom(path, hostEnd + 1), literal};
}

// The device names, each also followed by an extension: "NUL" and "nul.json" alike.
bool isDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (equalsAscii(stem, name)) return true;
  }
  if (stem.size() < 4 ||
      !(equalsAscii(stem.substr(0, 3), "COM") || equalsAscii(stem.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = stem.substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool hasForbiddenCharacter(std::string_view element) {
  for (char c : element) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return true;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// UTF-16 code units of a UTF-8 text: one per sequence, two for a four-byte one. A stray byte
// counts as the one replacement character it becomes.
std::size_t utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 && byte <= 0xF4 ? 2 : 1;
  }
  return units;
}

}  // namespace

NameCheck windowsNameCheck(std::string_view path) {
  const Volume volume = volumeOf(path);
  std::size_t pos = volume.length;
  // A root separator right after the volume begins no element.
  if (pos < path.size() && isSeparator(path[pos])) ++pos;
  for (;;) {
    const std::size_t end = elementEndFrom(path, pos);
    const std::string_view element = path.substr(pos, end - pos);
    const bool last = end >= path.size();
    if (last && (element.empty() || element == "." || element == "..")) {
      return {NameFault::namesAFolder, end};
    }
    if (hasForbiddenCharacter(element) || (!volume.literal && isDeviceName(element))) {
      return {NameFault::invalidName, end};
    }
    if (utf16Units(element) > kWindowsMaxElementUnits) return {NameFault::tooLong, end};
    if (last) return {};
    pos = end + 1;
  }
}

}  // namespace vantor
