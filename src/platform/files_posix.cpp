// Paths and files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/path_elements.h"

namespace vantor {
namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::generic_category().message(err);
  ErrorKind kind = ErrorKind::other;
  if (err == EEXIST) kind = ErrorKind::exists;
  if (err == ENOENT) kind = ErrorKind::notFound;
  return Error(std::move(text), kind);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What follows the last separator of `path`: "" when it ends in one.
std::string_view lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `path` without trailing separators, except that the root stays "/".
std::string_view withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

LocalTime localTime(const Instant& t) {
  // The zone is read again each time, so a changed TZ takes effect as localtime() would.
  ::tzset();
  const auto seconds = static_cast<std::time_t>(t.unixSeconds);
  struct tm fields {};
  ::localtime_r(&seconds, &fields);
  return LocalTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                   fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

std::string cleanPath(std::string_view path) {
  return cleanElements(path, !path.empty() && path.front() == '/', "/", '/');
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return cleanPath(joined);
}

std::string parentDirectory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

namespace {

// The nearest folder of `path` (itself included) that exists, with the missing ones below it in
// `missing`, deepest first; an error when the nearest thing that exists is not a folder.
Result<std::string> nearestExisting(const std::string& path, std::vector<std::string>& missing) {
  std::string current(withoutTrailingSeparators(path));
  for (;;) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return pathError("mkdir", current, ENOTDIR);
      return current;
    }
    missing.push_back(current);
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    const std::string parent(withoutTrailingSeparators(current.substr(0, slash + 1)));
    if (parent == current) return current;
    current = parent;
  }
}

}  // namespace

Status makeDirectories(const std::string& path, unsigned mode) {
  // Walk up to the nearest ancestor that exists, then create the missing ones downwards.
  std::vector<std::string> missing;
  if (auto found = nearestExisting(path, missing); !found) return found.error();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    // Someone else may have made it meanwhile; a directory is all that is needed.
    if (err == EEXIST && isDirectory(*it)) continue;
    return pathError("mkdir", *it, err);
  }
  return Status();
}

Status checkNewFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return pathError("open", path, EEXIST);
  std::vector<std::string> missing;
  const auto folder = nearestExisting(parentDirectory(path), missing);
  if (!folder) return folder.error();
  // The trial below has a short plain name of its own, so the names that mkdir or open would
  // refuse are looked at here, with the texts those calls give.
  const long nameMax = ::pathconf(folder->c_str(), _PC_NAME_MAX);
  const std::size_t maxElement = nameMax > 0 ? static_cast<std::size_t>(nameMax) : 255;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->size() >= PATH_MAX || lastElement(*it).size() > maxElement) {
      return pathError("mkdir", *it, ENAMETOOLONG);
    }
  }
  const std::string_view name = lastElement(path);
  if (name.empty() || name == "." || name == "..") return pathError("open", path, EISDIR);
  if (name.size() > maxElement || path.size() >= PATH_MAX) {
    return pathError("open", path, ENAMETOOLONG);
  }
  int flags = O_WRONLY | O_CREAT | O_EXCL;
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  for (int attempt = 0;; ++attempt) {
    const std::string trial =
        joinPath({*folder, ".vantor-probe-check-" + std::to_string(::getpid()) + "-" +
                               std::to_string(attempt)});
    int fd;
    do {
      fd = ::open(trial.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(trial.c_str());
      return Status();
    }
    const int err = errno;
    if (err == EEXIST && attempt < 100) continue;  // a stale trial file of an earlier process
    if (!missing.empty()) return pathError("mkdir", missing.back(), err);
    return pathError("open", path, err);
  }
}

Status writeNewFile(const std::string& path, std::string_view data, unsigned mode) {
  int flags = O_WRONLY | O_CREAT | O_EXCL;
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);
#ifndef O_CLOEXEC
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif

  Status writeError;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeError = pathError("write", path, errno);
      break;
    }
    if (n == 0) {  // no progress and no reason: give up rather than spin
      writeError = pathError("write", path, EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close() is not retried after EINTR: the descriptor is released either way.
  Status closeError;
  if (::close(fd) != 0) closeError = pathError("close", path, errno);
  if (!writeError.ok()) return writeError;
  return closeError;
}

}  // namespace vantor
