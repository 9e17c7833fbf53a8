// Windows' naming rules, checked on every system.
#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor {
namespace {

// Runs windowsNameCheck over a table of spellings and compares the fault found and, for refused
// paths, the offset where the element at fault ends. Only text is examined and no file is made, so
// the rows hold on every system.
TEST(WindowsNames, RefusesWhatNoWindowsFileCanBeNamed) {
  const std::string long255(255, 'n');
  // One unit over the limit. Followed by "\r.json" it must still report 256, the end of the first
  // element, not the end of the path.
  const std::string long256(256, 'n');
  std::string han255;  // 255 characters of 3 UTF-8 bytes, one UTF-16 unit each
  // The text comes to 765 bytes but 255 units, so it passes only if length is measured in UTF-16
  // units.
  for (int i = 0; i < 255; ++i) han255 += "测";
  std::string emoji128;  // 128 characters of two UTF-16 units each
  // This makes 256 units, one too many, though only 128 characters; the element ends at byte 512.
  for (int i = 0; i < 128; ++i) emoji128 += "\xF0\x9F\x98\x80";
  // Offsets count bytes from the start of the path. In "C:\a\nul.json" the volume and root take 3
  // bytes, "a" ends at 4, and "nul.json" runs from 5 to 13. The same name after "\\?\" passes,
  // because device names are not looked for there.
  const struct {
    std::string path;
    NameFault want;
    std::size_t elementEnd;  // where the element at fault ends; unused for none
  } kCases[] = {
      {"C:\\Users\\u\\Downloads\\r.json", NameFault::none, 0},
      {"r.json", NameFault::none, 0},
      {"..\\r.json", NameFault::none, 0},
      {"C:r.json", NameFault::none, 0},
      {"\\\\host\\share\\r.json", NameFault::none, 0},
      {"C:\\a\\nul.json", NameFault::invalidName, 13},
      {"nul", NameFault::invalidName, 3},
      {"NUL.tar.gz", NameFault::invalidName, 10},
      {"Nul .json", NameFault::invalidName, 9},
      {"con", NameFault::invalidName, 3},
      {"prn.txt", NameFault::invalidName, 7},
      {"aux", NameFault::invalidName, 3},
      {"COM1", NameFault::invalidName, 4},
      {"com0.json", NameFault::invalidName, 9},
      {"LPT9.json", NameFault::invalidName, 9},
      {"com\xC2\xB9.json", NameFault::invalidName, 10},
      {"CONOUT$", NameFault::invalidName, 7},
      {"nul\\r.json", NameFault::invalidName, 3},
      {"console.json", NameFault::none, 0},
      {"com10.json", NameFault::none, 0},
      {"nulled.json", NameFault::none, 0},
      {"com.json", NameFault::none, 0},
      {"\\\\?\\C:\\a\\nul.json", NameFault::none, 0},
      {"a?.json", NameFault::invalidName, 7},
      {"a*.json", NameFault::invalidName, 7},
      {"a|b", NameFault::invalidName, 3},
      {"a<b", NameFault::invalidName, 3},
      {"a>b", NameFault::invalidName, 3},
      {"a\"b", NameFault::invalidName, 3},
      {"r.json:stream", NameFault::invalidName, 13},
      {"a\tb", NameFault::invalidName, 3},
      {"d?r\\r.json", NameFault::invalidName, 3},
      {"C:\\new\\", NameFault::namesAFolder, 7},
      {"new/", NameFault::namesAFolder, 4},
      {"C:\\a\\.", NameFault::namesAFolder, 6},
      {"C:\\a\\..", NameFault::namesAFolder, 7},
      {"C:\\", NameFault::namesAFolder, 3},
      {"C:", NameFault::namesAFolder, 2},
      {"", NameFault::namesAFolder, 0},
      {long255, NameFault::none, 0},
      {long256, NameFault::tooLong, 256},
      {long256 + "\\r.json", NameFault::tooLong, 256},
      {han255, NameFault::none, 0},
      {emoji128, NameFault::tooLong, 512},
  };
  for (const auto& c : kCases) {
    const NameCheck got = windowsNameCheck(c.path);
    EXPECT_EQ(got.fault, c.want) << c.path;
    // A path without a fault returns a default NameCheck, whose elementEnd carries no meaning.
    if (c.want != NameFault::none) {
      EXPECT_EQ(got.elementEnd, c.elementEnd) << c.path;
    }
  }
}

}  // namespace
}  // namespace vantor
