// The process environment on POSIX systems.
#include <unistd.h>

#include <cstdlib>

#include "platform/env.h"

// Reads the environment through the C library and the POSIX environ array, copying each text into
// a std::string so that a later setenv cannot change what a caller holds.
extern char** environ;

namespace vantor {

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environmentList() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

long long processId() { return static_cast<long long>(::getpid()); }

}  // namespace vantor
