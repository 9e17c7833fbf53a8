// Paths and files on Windows: volume-aware path cleaning, wide-character directory and file
// creation, and the local time zone of the system.
#include <windows.h>

#include <vector>

#include "platform/file_names.h"
#include "platform/files.h"
#include "platform/path_elements.h"
#include "platform/win32_support.h"

namespace vantor {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  ErrorKind kind = ErrorKind::other;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = ErrorKind::exists;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::notFound;
  return Error(std::string(op) + " " + path + ": " + systemErrorText(code), kind);
}

// The element of `path` from `pos` up to the next separator, and where the rest begins.
std::size_t elementEnd(std::string_view path, std::size_t pos) {
  while (pos < path.size() && !isSeparator(path[pos])) ++pos;
  return pos;
}

// The length of the volume at the start of `path`: "C:" for a drive letter, "\\host\share"
// for a UNC path, "\\.\NAME" or "\\?\NAME" for a device path ("\\?\UNC\host\share" for a UNC
// path in that form); 0 when there is none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char d = path[0];
    if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) return 2;
  }
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  const std::size_t firstEnd = elementEnd(path, 2);
  const std::string_view first = path.substr(2, firstEnd - 2);
  if (firstEnd >= path.size()) return path.size();
  const std::size_t secondEnd = elementEnd(path, firstEnd + 1);
  if (first != "." && first != "?") return secondEnd;  // \\host\share
  const std::string_view second = path.substr(firstEnd + 1, secondEnd - firstEnd - 1);
  const bool unc = second.size() == 3 && (second[0] == 'U' || second[0] == 'u') &&
                   (second[1] == 'N' || second[1] == 'n') && (second[2] == 'C' || second[2] == 'c');
  if (!unc || secondEnd >= path.size()) return secondEnd;
  const std::size_t hostEnd = elementEnd(path, secondEnd + 1);
  if (hostEnd >= path.size()) return path.size();
  return elementEnd(path, hostEnd + 1);
}

std::string withBackslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }

bool isDirectory(const std::string& path) {
  const DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the parent of `path` ends: the last separator after the volume, with the separators
// before it; npos when `path` has no parent element to strip.
std::size_t lastSeparator(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  for (std::size_t i = path.size(); i > volume; --i) {
    if (isSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

std::string_view withoutTrailingSeparators(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  // The root of a volume ("C:\", "\") keeps its separator.
  while (path.size() > volume + 1 && isSeparator(path.back())) path.remove_suffix(1);
  return path;
}

// A path that no file can have by Windows' naming rules, refused as the system refuses such
// names: "mkdir DIR" for a folder on the way, "open PATH" for the file. A device name
// ("nul.json") the system would open as the device, and the report would go nowhere.
Status checkName(const std::string& path) {
  const NameCheck name = windowsNameCheck(path);
  if (name.fault == NameFault::none) return Status();
  const DWORD code =
      name.fault == NameFault::tooLong ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_NAME;
  if (name.elementEnd < path.size())
    return pathError("mkdir", path.substr(0, name.elementEnd), code);
  return pathError("open", path, code);
}

}  // namespace

LocalTime localTime(const Instant& t) {
  // Seconds since 1601-01-01 in 100-nanosecond units, as FILETIME counts.
  constexpr std::int64_t kUnixToFiletimeSeconds = 11644473600;
  const std::int64_t ticks = (t.unixSeconds + kUnixToFiletimeSeconds) * 10'000'000;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (ticks < 0 || !::FileTimeToSystemTime(&ft, &utc)) return LocalTime{};
  // The zone's rules for the instant's own year apply, daylight saving time included.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return LocalTime{local.wYear, local.wMonth,  local.wDay,
                   local.wHour, local.wMinute, local.wSecond};
}

std::string cleanPath(std::string_view path) {
  const std::size_t volumeLen = volumeLength(path);
  const std::string volume = withBackslashes(path.substr(0, volumeLen));
  const std::string_view rest = path.substr(volumeLen);
  if (rest.empty()) {
    // A UNC volume stands for its root; a drive letter alone is that drive's working folder.
    if (volumeLen > 2) return volume;
    return volume + ".";
  }
  const bool rooted = isSeparator(rest.front());
  std::string out = cleanElements(rest, rooted, "\\/", '\\');
  // A relative result whose first element holds a colon ("a:b") would read as a volume.
  if (volume.empty() && !rooted && out.substr(0, out.find('\\')).find(':') != std::string::npos) {
    out = ".\\" + out;
  }
  return volume + out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty() && !isSeparator(joined.back())) joined += '\\';
    joined += element;
  }
  return cleanPath(joined);
}

std::string parentDirectory(std::string_view path) {
  const std::size_t volumeLen = volumeLength(path);
  std::size_t i = path.size();
  while (i > volumeLen && !isSeparator(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(volumeLen, i - volumeLen));
  if (dir == "." && volumeLen > 2) return withBackslashes(path.substr(0, volumeLen));
  return withBackslashes(path.substr(0, volumeLen)) + dir;
}

namespace {

// The nearest folder of `path` (itself included) that exists, with the missing ones below it in
// `missing`, deepest first; an error when the nearest thing that exists is not a folder. An
// empty result when nothing of the path exists (a volume that is not there).
Result<std::string> nearestExisting(const std::string& path, std::vector<std::string>& missing) {
  std::string current(withoutTrailingSeparators(path));
  for (;;) {
    const DWORD a = attributesOf(current);
    if (a != INVALID_FILE_ATTRIBUTES) {
      if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return pathError("mkdir", current, ERROR_DIRECTORY);
      return current;
    }
    missing.push_back(current);
    const std::size_t sep = lastSeparator(current);
    if (sep == std::string::npos) return std::string(".");
    std::string parent(withoutTrailingSeparators(std::string_view(current).substr(0, sep + 1)));
    if (parent == current || parent.size() <= volumeLength(parent)) return std::string();
    current = std::move(parent);
  }
}

}  // namespace

Status makeDirectories(const std::string& path, unsigned /*mode*/) {
  // Folders take their permissions from the parent's inherited access rules; Windows has no
  // permission bits to apply.
  std::vector<std::string> missing;
  if (auto found = nearestExisting(path, missing); !found) return found.error();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(widen(*it).c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    // Someone else may have made it meanwhile; a directory is all that is needed.
    if (err == ERROR_ALREADY_EXISTS && isDirectory(*it)) continue;
    return pathError("mkdir", *it, err);
  }
  return Status();
}

Status checkNewFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return pathError("open", path, ERROR_INVALID_NAME);
  }
  if (auto bad = checkName(path); !bad.ok()) return bad;
  if (attributesOf(path) != INVALID_FILE_ATTRIBUTES)
    return pathError("open", path, ERROR_FILE_EXISTS);
  std::vector<std::string> missing;
  const auto folder = nearestExisting(parentDirectory(path), missing);
  if (!folder) return folder.error();
  DWORD err = ERROR_PATH_NOT_FOUND;
  if (!folder->empty()) {
    for (int attempt = 0;; ++attempt) {
      const std::string trial =
          joinPath({*folder, ".vantor-probe-check-" + std::to_string(::GetCurrentProcessId()) +
                                 "-" + std::to_string(attempt)});
      // Removed by the system when the handle closes.
      HANDLE file = ::CreateFileW(widen(trial).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
        return Status();
      }
      err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS && attempt < 100) continue;  // a stale trial file
      break;
    }
  }
  if (!missing.empty()) return pathError("mkdir", missing.back(), err);
  return pathError("open", path, err);
}

Status writeNewFile(const std::string& path, std::string_view data, unsigned mode) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return pathError("open", path, ERROR_INVALID_NAME);
  }
  if (auto bad = checkName(path); !bad.ok()) return bad;
  // A file without the owner's write bit is made read-only, the one permission Windows keeps
  // in the file itself. The handle is not inheritable, and a reparse point already at the path
  // is never followed.
  const DWORD attributes = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // A folder at the path is refused as access denied; it is there all the same.
    if (err == ERROR_ACCESS_DENIED && attributesOf(path) != INVALID_FILE_ATTRIBUTES) {
      err = ERROR_FILE_EXISTS;
    }
    return pathError("open", path, err);
  }

  Status writeError;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t left = data.size() - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, data.data() + done, chunk, &written, nullptr)) {
      writeError = pathError("write", path, ::GetLastError());
      break;
    }
    if (written == 0) {  // no progress and no reason: give up rather than spin
      writeError = pathError("write", path, ERROR_WRITE_FAULT);
      break;
    }
    done += written;
  }
  Status closeError;
  if (!::CloseHandle(file)) closeError = pathError("close", path, ::GetLastError());
  if (!writeError.ok()) return writeError;
  return closeError;
}

}  // namespace vantor
