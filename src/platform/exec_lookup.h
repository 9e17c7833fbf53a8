// Finding a program file the way the platform does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantor {

// The program file that `name` names. A name with a path separator is tried only at that place
// (relative to the working directory when it is relative) and returned unchanged. A bare name
// is searched in the directories of PATH in order and the first hit is returned as an absolute
// path; the working directory never supplies a bare name, not even through an empty or "."
// element of PATH. On POSIX a hit is an existing regular file that this process may execute.
// "", "." and ".." are never found. A miss is an error of kind `notFound` whose text is not
// meant for the user.
Result<std::string> findExecutable(std::string_view name);

// Folders where this system's package manager installs programs that a process's PATH often
// lacks: on macOS Homebrew's /opt/homebrew/bin (Apple silicon) and /usr/local/bin (Intel),
// since a program started outside a login shell may not have them on PATH. Empty elsewhere.
std::vector<std::string> packageManagerFolders();

// The absolute path of the running program's own file, so that a program can find the programs
// installed beside it. An error whose text is not meant for the user when the system cannot say.
Result<std::string> currentExecutable();

}  // namespace vantor
