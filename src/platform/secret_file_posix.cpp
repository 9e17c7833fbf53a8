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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return stepError("open", errno);
  SecretFileContent result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    result.exposedMode = static_cast<unsigned>(st.st_mode & 07777);
  }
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
