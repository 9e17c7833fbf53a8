// Reading the probe server's key file, and whether users other than its owner can get at it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.h"

namespace vantor {

struct KeyFileContent {
  std::string bytes;  // at most `limit` + 1 bytes of the file, so that a larger file shows
  // The file's permission bits when its group or other users may read or write it (POSIX
  // systems only; on Windows access is governed by the folder's access list and not checked).
  std::optional<unsigned> exposedMode;
};

// Reads at most `limit` + 1 bytes of the file at `path` (a regular file, or a pipe such as
// /dev/fd/N). The error's text is final and names the file and the system's reason, e.g.
// `cannot open key file "/etc/k": Permission denied`; it never holds file content.
Result<KeyFileContent> readKeyFile(const std::string& path, std::size_t limit);

}  // namespace vantor
