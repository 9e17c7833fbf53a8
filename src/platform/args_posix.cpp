// The program's command-line arguments on POSIX systems: argv as given.
#include "platform/args.h"

namespace vantor {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool programExpandsWildcards() { return false; }

}  // namespace vantor
