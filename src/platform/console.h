// The standard-input file as a handle the console services can query, read and read hidden.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"
#include "platform/wipe.h"

namespace vantor {

// The standard-input file: a file descriptor on POSIX, a HANDLE on Windows. `native` holds the
// invalid value (-1 / INVALID_HANDLE_VALUE) when there is no standard input.
struct InputFile {
  std::intptr_t native = -1;
};

// The process's standard input.
InputFile standardInput();

// The console-mode query: true when `in` is an interactive console (a terminal whose mode can
// be read on POSIX, a console input handle on Windows). False for a file, a pipe, or an invalid
// handle.
bool isConsole(InputFile in);

// Reads up to `size` bytes from `in` into `buffer`, blocking until some are available. Returns
// the number read, 0 at the end of input, or an error with the platform's text. An interrupted
// call is retried.
Result<std::size_t> readInput(InputFile in, void* buffer, std::size_t size);

// Reads one line from the console `in` without echo and returns the bytes typed.
//
// The console's mode is saved and replaced by one without echo and without line editing, in
// which the interrupt key still raises the interrupt signal. Bytes are read one at a time from
// a duplicate of the handle: carriage return ends the line, line feed is ignored, backspace
// (0x08) and delete (0x7F) remove the last byte collected, every other byte is kept. The end of
// input ends the line when a byte was collected and is an error otherwise; any other read error
// is an error. The saved mode is restored and the duplicate released on every path. Should an
// interrupt or termination signal arrive during the read, the saved mode is restored before
// the process ends as that signal's default action would end it (a signal that was being
// ignored stays ignored). Every intermediate copy of the typed bytes is overwritten with zeros;
// errors carry the platform's text. Not to be called by two threads at once.
Result<SecretBytes> readHiddenLine(InputFile in);

}  // namespace vantor
