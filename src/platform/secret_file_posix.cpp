// Reading a secret file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/secret_file.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

Error stepError(const char* step, int err) {
  return Error(std::string(step) + ": " + std::generic_category().message(err),
               err == ENOENT ? ErrorKind::notFound : ErrorKind::other);
}

}  // namespace

Result<SecretFileContent> readSecretFile(const std::string& path, std::size_t limit) {
  // Opened without waiting: a FIFO at the path would otherwise block the open until some
  // writer came, and with it whatever the caller must still do (a server's stop).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return stepError("open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return stepError("open", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return stepError("read", EISDIR);
    return Error("open: not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SecretFileContent result;
  if ((st.st_mode & 077) != 0) result.exposedMode = static_cast<unsigned>(st.st_mode & 07777);
  result.bytes.assign(limit + 1, '\0');
  std::size_t done = 0;
  while (done < result.bytes.size()) {
    const ssize_t n = ::read(fd, result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      secureWipe(result.bytes);
      return stepError("read", err);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  result.bytes.resize(done);
  return result;
}

}  // namespace vantor
