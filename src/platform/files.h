// Paths and files: the home folder, local calendar time, lexical path cleaning, directory
// chains, and files created exclusively so that nothing already there is ever replaced.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace vantor {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The current user's home folder: `HOME` on POSIX systems, `USERPROFILE` on Windows. Nothing
// when the variable is unset or empty.
std::optional<std::string> homeDirectory();

// The calendar fields of an instant in the machine's local time zone.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;   // 0 to 23
  int minute = 0;
  int second = 0;  // 0 to 60 (a leap second)
};

// `t` (its wall reading) in the local time zone.
LocalTime localTime(const Instant& t);

// The shortest path equal to `path` by lexical processing alone: doubled separators, "."
// elements and ".." elements after a name are removed, ".." at the root is dropped, a trailing
// separator goes; "." for an empty result. The file system is not consulted.
std::string cleanPath(std::string_view path);

// `elements` joined with the platform's separator (empty elements skipped), then cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Every element of `path` but the last, cleaned: "." for a bare name, the root for a name in it.
std::string parentDirectory(std::string_view path);

// Creates directory `path` together with every missing ancestor, each with permission bits
// `mode` (less the process's umask); directories that exist are left as they are. Fails with
// the platform's text, e.g. "mkdir /a/b: Not a directory", naming the path that failed.
Status makeDirectories(const std::string& path, unsigned mode);

// Creates file `path` only if nothing at all is there yet (a symbolic link or a directory at
// the path counts as there and is neither followed nor touched), with permission bits `mode`
// and closed on exec, writes `data` with one write (continued only after a short write), and
// closes it. Fails with kind `exists` when something is there ("open PATH: File exists" on
// POSIX); otherwise with the platform's text of the failing step ("open PATH: ...",
// "write PATH: ..." or "close PATH: ..."). On Windows a name that windowsNameCheck refuses is
// refused as checkNewFile refuses it, a device name above all ("nul.json" would open the
// device). A write error wins over a close error; a file created before a failed write stays,
// holding what was written.
Status writeNewFile(const std::string& path, std::string_view data, unsigned mode);

// Whether a file could be created at `path` now, as writeNewFile (after makeDirectories for its
// folder) would create it; nothing is left behind. Fails with kind `exists` when something is at
// `path` ("open PATH: File exists" on POSIX); with the text makeDirectories would give when a
// folder on the way is a file ("mkdir DIR: Not a directory"); for a name that no folder or file
// can have, with the text mkdir or open gives for it ("open PATH: Is a directory" for a path
// that ends in a separator, "." or "..", "... File name too long" for an element or a path
// longer than the system takes; on Windows also a character or a device name that file names
// may not hold, by windowsNameCheck, which writeNewFile refuses too); and when the nearest folder
// that exists refuses a new entry, with "mkdir DIR: ..." naming the first missing folder, or with
// "open PATH: ..." when none is missing. The answer comes from creating and removing an empty
// file of its own in that folder, so access rules that a permission test cannot see (a
// read-only mount, a privacy-protected folder, a network share) answer truly.
Status checkNewFile(const std::string& path);

}  // namespace vantor
