// Finding a program file on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/env.h"
#include "platform/exec_lookup.h"
#include "platform/files.h"

namespace vantor {
namespace {

// Turns a program name into the path of a file that may be run, and asks the system for the
// running program's own path. findExecutable hands a name with a slash straight to
// isExecutableFile and tries any other name in the absolute directories of PATH in turn, stopping
// at the first hit. Its misses all go through notFound, so a caller can tell them by their kind.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error notFound(std::string_view name) {
  return Error("executable file not found: " + std::string(name), ErrorKind::notFound);
}

}  // namespace

Result<std::string> findExecutable(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return notFound(name);
  }
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return notFound(name);
  }
  const std::string searchPath = getEnv("PATH").value_or("");
  std::size_t start = 0;
  // The <= admits the empty element after a trailing colon. For "/a:/b" (size 5) start goes 0, 3,
  // 6 and the loop ends.
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const std::string_view dir = std::string_view(searchPath).substr(start, end - start);
    start = end + 1;
    // Only absolute directories: an empty or relative element would let the working
    // directory supply the program.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = joinPath({dir, name});
    if (isExecutableFile(candidate)) return candidate;
  }
  return notFound(name);
}

std::vector<std::string> packageManagerFolders() {
#if defined(__APPLE__)
  return {"/opt/homebrew/bin", "/usr/local/bin"};
#else
  return {};
#endif
}

Result<std::string> currentExecutable() {
#if defined(__APPLE__)
  // With no room given, the first call fails but stores the size needed, terminating zero
  // included.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0) return Error("executable path unknown");
  path.resize(std::char_traits<char>::length(path.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Error("executable path unknown");
  return std::string(resolved);
#else
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
  // counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
    return Error("executable path unknown");
  }
  return std::string(buffer, static_cast<std::size_t>(n));
#endif
}

}  // namespace vantor
