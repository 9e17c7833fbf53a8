// Test support: the helper child's path and action list, scoped environment changes, temporary
// folders and reading files back, FIFOs that wake a test thread, files a child could inherit,
// and waiting for a process that is not ours to end. The parts that differ by system are in
// test_support_posix.h and test_support_windows.h under the same names, so that shared tests
// read the same.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "tests/helpers/test_support_windows.h"
#else
#include "tests/helpers/test_support_posix.h"
#endif

namespace vantor::testing {

// The helper child program built with the tests, with the system's own separators. Only test
// executables that start the helper (tests/CMakeLists.txt, vantor_use_child_helper) have it.
#ifdef VANTOR_CHILD_HELPER
inline std::string childHelperPath() {
  return std::filesystem::path(VANTOR_CHILD_HELPER).make_preferred().string();
}
#endif

// The environment variable from which the helper takes its actions when it stands in for
// another program, and the separator between them.
inline constexpr const char* kHelperActionsVariable = "VANTOR_HELPER_ACTIONS";

inline std::string helperActions(std::initializer_list<std::string> actions) {
  std::string joined;
  for (const auto& a : actions) {
    if (!joined.empty()) joined += '\x1f';
    joined += a;
  }
  return joined;
}

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() : path_(makeTempDir()) {}
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in this folder, as text.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes `content` to the file `name` (UTF-8) in this folder and returns its path. Windows
  // keeps no permission bits but the read-only attribute, set when the owner may not write.
  std::filesystem::path write(const std::string& name, std::string_view content,
                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write) {
    const auto file = path_ / pathFromUtf8(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    std::filesystem::permissions(file, perms);
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline constexpr std::filesystem::perms kExecutable = std::filesystem::perms::owner_all;

// The whole content of the file `path`; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vantor::testing
