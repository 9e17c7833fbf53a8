// The process's standard output and standard error as streams for the program's UTF-8 text.
#pragma once

#include <ostream>
#include <string_view>

namespace vantor {

// Streams for the process's standard output and standard error. Bytes written reach the file
// or pipe unchanged (no line-ending translation). On Windows, a stream whose handle is a
// console shows the UTF-8 text as characters (through the console's wide output, whatever its
// code page), a sequence split between two writes included. Standard error is flushed after
// every output operation; standard output on flush and when its buffer fills. Not to be
// written by two threads at once.
std::ostream& standardOutput();
std::ostream& standardError();

// Writes `bytes` to the process's standard output at once, past the buffer of standardOutput(),
// and waits for as long as the output takes them. A reader that has gone away is a failure, not
// the end of the process. False when the bytes could not all be written. For a thread of its
// own that writes nothing else; it must not be mixed with standardOutput() at the same time.
bool writeStandardOutputDirect(std::string_view bytes);

}  // namespace vantor
