// The process environment: single variables and the whole list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantor {

// The value of variable `name` (UTF-8), or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// Every entry of the environment as "NAME=value" texts (UTF-8), in the order the OS keeps them.
std::vector<std::string> environmentList();

// The identifier of the running process.
long long processId();

}  // namespace vantor
