// Finding a program file on Windows: PATH and the executable extensions of PATHEXT.
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/exec_lookup.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "platform/win32_support.h"

namespace vantor {
namespace {

Error notFound(std::string_view name) {
  return Error("executable file not found: " + std::string(name), ErrorKind::notFound);
}

// An existing file that is not a directory.
bool isProgramFile(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions of PATHEXT, lowercased and each with its dot; the system's defaults when the
// variable is unset or lists none.
std::vector<std::string> executableExtensions() {
  std::vector<std::string> exts;
  const std::string list = getEnv("PATHEXT").value_or("");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string ext = toLower(trimSpace(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (ext.empty()) continue;
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    exts.push_back(std::move(ext));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// True when the last element of `name` has an extension.
bool hasExtension(std::string_view name) {
  const std::size_t i = name.find_last_of(".:\\/");
  return i != std::string_view::npos && name[i] == '.';
}

// A name with an extension is tried as it is first; then (and only then, for a name without
// one) with each executable extension appended.
std::optional<std::string> tryWithExtensions(const std::string& path,
                                             const std::vector<std::string>& exts) {
  if (hasExtension(path) && isProgramFile(path)) return path;
  for (const auto& ext : exts) {
    std::string candidate = path + ext;
    if (isProgramFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// An absolute directory: a drive letter with a root ("C:\tools") or a UNC path.
bool isAbsoluteDirectory(std::string_view dir) {
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && dir[1] == ':' && sep(dir[2])) {
    const char d = dir[0];
    return (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
  }
  return dir.size() >= 3 && sep(dir[0]) && sep(dir[1]) && !sep(dir[2]);
}

// The elements of PATH, with the double quotes that may enclose an element (or parts of it)
// removed, as the system's own search reads them.
std::vector<std::string> searchPathElements(const std::string& list) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

}  // namespace

Result<std::string> findExecutable(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return notFound(name);
  }
  const std::vector<std::string> exts = executableExtensions();
  if (name.find_first_of(":\\/") != std::string_view::npos) {
    if (auto hit = tryWithExtensions(std::string(name), exts)) return *hit;
    return notFound(name);
  }
  for (const auto& dir : searchPathElements(getEnv("PATH").value_or(""))) {
    // Only absolute directories: an empty or relative element would let the working
    // directory supply the program.
    if (!isAbsoluteDirectory(dir)) continue;
    if (auto hit = tryWithExtensions(joinPath({dir, name}), exts)) return *hit;
  }
  return notFound(name);
}

std::vector<std::string> packageManagerFolders() { return {}; }

Result<std::string> currentExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error("executable path unknown");
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
  return Error("executable path unknown");
}

}  // namespace vantor
