// The names that Windows never gives a file, told from the path's text alone, so that every
// system can check (and test) them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor {

// Why no file can ever be made at a path, by its spelling alone.
enum class NameFault {
  none,
  namesAFolder,  // the path ends in a separator, or its last element is "." or ".."
  invalidName,   // a character, or a device name, that file names may not hold
  tooLong,       // an element longer than the file system takes
};

// The first fault of a path from its start, and where the element at fault ends in the path
// (the path's length when it is the last element).
struct NameCheck {
  NameFault fault = NameFault::none;
  std::size_t elementEnd = 0;
};

// Elements longer than this many UTF-16 code units are refused by NTFS, FAT and exFAT alike.
inline constexpr std::size_t kWindowsMaxElementUnits = 255;

// Checks `path` (UTF-8) by Windows' naming rules: after its volume ("C:", "\\host\share",
// "\\?\C:", "\\?\UNC\host\share"), each element split at "\" or "/" must not hold a control
// character or any of < > : " | ? *, must not be a device name (CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, COM and LPT with a superscript 1, 2 or 3, CONIN$, CONOUT$; in any letter case,
// with or without an extension or trailing spaces: "nul.json" is the device NUL), and must not
// be longer than kWindowsMaxElementUnits; the last element must not be empty, "." or "..".
NameCheck windowsNameCheck(std::string_view path);

}  // namespace vantor
