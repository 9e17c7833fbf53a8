// Finding a program file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/exec_lookup.h"
#include "platform/files.h"

namespace vantor {
namespace {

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

}  // namespace vantor
