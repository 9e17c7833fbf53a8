// Reading a small secret file (a key), and whether users other than its owner can get at it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
// nothing is at the path and kind denied when the file's permissions keep this process out; it
// never holds file content. A failed read wipes what was read.
Result<SecretFileContent> readSecretFile(const std::string& path, std::size_t limit);

// Replaces the file at `path` with one that holds `data`, at once for every reader: the data goes
// into a new file beside it, which takes the old file's owner, group and mode (POSIX systems;
// without an old file, the process's own and mode 0600), is flushed to the disk and renamed over
// `path`. Fails, leaving `path` as it was and removing the new file, when any step does, and when
// what is at `path` is not a regular file. The error's text names the step, the file and the
// system's reason, e.g. "chown /etc/x/key.new-12-0: Operation not permitted".
Status replaceSecretFile(const std::string& path, std::string_view data);

// A sentence for a file this process may not read: which user it runs as, and who owns the file
// with what mode, or that a folder on the way keeps it out; empty where the system has no such
// owners (Windows) or nothing can be learnt.
std::string unreadableFileHint(const std::string& path);

}  // namespace vantor
