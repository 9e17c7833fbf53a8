// The program's command-line arguments as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace vantor {

// The arguments after the program name, each as UTF-8. On POSIX systems they are `argv` as
// given; on Windows they are read again from the process's wide command line (the C runtime's
// `argv` holds them in the legacy code page, where characters outside it are lost), split by
// the system's rules, with unpaired surrogates turned into U+FFFD.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// True where the shell hands wildcards such as "*.json" to the program unexpanded (Windows),
// false where the shell expands them itself (POSIX).
bool programExpandsWildcards();

}  // namespace vantor
