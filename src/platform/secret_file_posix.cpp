// Reading a secret file on POSIX systems.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/secret_file.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

// Reads a small secret through one descriptor, replaces it through a temporary file and a rename,
// and words a hint about who may read it. Reading checks type and mode on the open descriptor, so
// they describe the very file whose bytes are returned. Replacing finishes content, owner, mode
// and flush on the temporary file before the rename, so readers find either the old file or the
// complete new one. Errors from reading carry a kind that callers can branch on.
Error stepError(const char* step, int err) {
  ErrorKind kind = ErrorKind::other;
  if (err == ENOENT) kind = ErrorKind::notFound;
  if (err == EACCES || err == EPERM) kind = ErrorKind::denied;
  return Error(std::string(step) + ": " + std::generic_category().message(err), kind);
}

// Names the file as well as the step, and leaves the kind at `other` whatever `err` is.
Error fileError(const char* step, const std::string& path, int err) {
  return Error(std::string(step) + " " + path + ": " + std::generic_category().message(err));
}

// "name" (uid N) of a user, or the number alone when it has no entry.
std::string userText(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string text;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text = "\"" + std::string(found->pw_name) + "\" ";
  }
  return text + "(uid " + std::to_string(uid) + ")";
}

std::string groupText(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  std::string text;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text = "\"" + std::string(found->gr_name) + "\" ";
  }
  return text + "(gid " + std::to_string(gid) + ")";
}

}  // namespace

Status replaceSecretFile(const std::string& path, std::string_view data) {
  struct stat old {};
  // lstat does not follow a symbolic link, so a link at `path` is refused below rather than
  // replaced.
  const bool hadOld = ::lstat(path.c_str(), &old) == 0;
  if (hadOld && !S_ISREG(old.st_mode)) return Error(path + " is not a regular file");
  std::string temp;
  int fd = -1;
  // O_EXCL never opens a file that already exists; a taken name moves on to the next number, as
  // from key.new-12-0 to key.new-12-1. Any other error, or a clash at attempt 100, ends the loop.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return fileError("open", temp, errno);
  }
  // Callers pass errno as an argument, so it is saved before close and unlink can change it.
  const auto fail = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Status(fileError(step, temp, err));
  };
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The owner first: a change of owner may clear mode bits.
  if (hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return fail("chown", errno);
  }
  // fchmod is not subject to the umask, so the old mode is restored exactly.
  if (hadOld && ::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
  // Flushed before the rename, so that after a crash the name does not lead to data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // `fail` would close the descriptor a second time, so from here on the cleanup only unlinks.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fileError("close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fileError("rename", temp, err);
  }
  // The rename itself reaches the disk with its folder.
  const int folder = ::open(parentDirectory(path).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  // The new file is already in place, so a folder that cannot be opened or flushed does not turn
  // success into an error.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return Status();
}

std::string unreadableFileHint(const std::string& path) {
  const std::string self =
      "this process runs as user " + userText(::geteuid()) + ", group " + groupText(::getegid());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return self + ", and a folder on the way to the file keeps that user out";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return self + "; the file belongs to user " + userText(st.st_uid) + ", group " +
         groupText(st.st_gid) + ", mode " + mode;
}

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
    // Opening a folder for reading succeeds on POSIX, so the error that read would give is made
    // here.
    if (S_ISDIR(st.st_mode)) return stepError("read", EISDIR);
    return Error("open: not a regular file");
  }
  // O_NONBLOCK was needed only for the open; the reads use ordinary blocking mode.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SecretFileContent result;
  // Mode 0640 & 077 leaves 040, so 0640 is reported; 0600 leaves 0 and the field stays empty.
  if ((st.st_mode & 077) != 0) result.exposedMode = static_cast<unsigned>(st.st_mode & 07777);
  // With a limit of 4096, a file of 5000 bytes yields 4097, which tells the caller that it is too
  // large.
  result.bytes.assign(limit + 1, '\0');
  std::size_t done = 0;
  while (done < result.bytes.size()) {
    const ssize_t n = ::read(fd, result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and the wipe may change errno.
      const int err = errno;
      ::close(fd);
      secureWipe(result.bytes);
      return stepError("read", err);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero bytes that a shorter file left unfilled.
  result.bytes.resize(done);
  return result;
}

}  // namespace vantor
