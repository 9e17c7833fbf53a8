// What the helper child asks of its operating system; child_helper.cpp holds everything else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace helper {

enum class Stream { out, err };

// The arguments after the program name, as UTF-8.
std::vector<std::string> commandArguments(int argc, char** argv);

// The value of the environment variable `name`; nothing when it is unset or empty.
std::optional<std::string> environmentValue(const char* name);

// Writes all `size` bytes at `data` to `stream`; exits with status 98 when a write fails.
void writeAll(Stream stream, const char* data, std::size_t size);

// Blocks forever.
[[noreturn]] void hang();

// Ends at once as a process killed by signal `number` ends on this system.
[[noreturn]] void endBySignal(int number);

// Writes this process's id to standard output, then stops it until it is continued (POSIX: a
// SIGSTOP to itself; Windows has no stopped state and goes on at once).
void stopSelf();

// Every entry of the environment, in order.
std::vector<std::string> environmentEntries();

// The open descriptors as a JSON list of numbers.
std::string openDescriptors();

// True when standard input is the null device.
bool standardInputIsNullDevice();

// Starts a copy of this program (`self` is argv[0]) with only "--hang" that holds both output
// streams open, and writes "grandchild PID\n" to standard error. Exits with status 97 when it
// cannot.
void startGrandchild(const char* self);

// The whole content of the file `path`; nothing when it cannot be read.
std::optional<std::string> fileContent(const std::string& path);

// Opens the notification channel `path` for writing and closes it again; false when it cannot.
bool notify(const std::string& path);

// "open PATH\n" when `number` is an open descriptor or handle of this process (with its file's
// path, or "?" when that is unknown), else "closed\n".
std::string descriptorState(long long number);

}  // namespace helper
