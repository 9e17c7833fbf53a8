// The standard-input file as a handle the console services can query.
#pragma once

#include <cstdint>

namespace vantor {

// The standard-input file: a file descriptor on POSIX, a HANDLE on Windows. `native` holds the
// invalid value (-1 / INVALID_HANDLE_VALUE) when there is no standard input.
struct InputFile {
  std::intptr_t native = -1;
};

// The process's standard input.
InputFile standardInput();

}  // namespace vantor
