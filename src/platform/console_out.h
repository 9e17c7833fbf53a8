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

// Made once at the start of a console program, before any other descriptor is opened: a
// standard stream that is closed is opened on the null device, so no file, socket or pipe the
// program opens later can take its number and receive console text; and a write to a pipe
// whose reader has gone fails (and is ignored like any other console write error) instead of
// ending the process. Child processes still start with the default handling of every signal.
void guardStandardStreams();

// Writes `bytes` to the process's standard output at once, past the buffer of standardOutput(),
// and waits for as long as the output takes them. A reader that has gone away is a failure, not
// the end of the process. False when the bytes could not all be written. For a thread of its
// own that writes nothing else; it must not be mixed with standardOutput() at the same time.
bool writeStandardOutputDirect(std::string_view bytes);

}  // namespace vantor
