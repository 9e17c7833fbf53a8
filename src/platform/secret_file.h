// Reading a small secret file (a key), and whether users other than its owner can get at it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.h"

namespace vantor {

struct SecretFileContent {
  std::string bytes;  // at most `limit` + 1 bytes of the file, so that a larger file shows
  // The file's permission bits when its group or other users may read or write it (POSIX
  // systems only; on Windows access is governed by access lists and is not checked here).
  std::optional<unsigned> exposedMode;
};

// Reads at most `limit` + 1 bytes of the file at `path`, which must be a regular file: anything
// else is refused without waiting and unread: on POSIX systems a folder as "read: Is a
// directory", a FIFO or a device as "open: not a regular file". On failure the error's text is the
// failing step, a colon and the system's reason, "open: Permission denied", with kind notFound when
// nothing is at the path; it never holds file content. A failed read wipes what was read.
Result<SecretFileContent> readSecretFile(const std::string& path, std::size_t limit);

}  // namespace vantor
