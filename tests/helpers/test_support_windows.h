// Test support on Windows: the helper child's path and action list, scoped environment changes,
// temporary folders, named pipes that wake a test thread, and waiting for a process that is not
// ours to end. The same names as on POSIX systems, so that shared tests read the same.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::testing {

#ifndef VANTOR_CHILD_HELPER
#error "VANTOR_CHILD_HELPER must name the helper child program"
#endif

// The helper child program built with the tests, as a Windows path.
inline std::string childHelperPath() {
  std::string path = VANTOR_CHILD_HELPER;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

inline constexpr const char* kHelperActionsVariable = "VANTOR_HELPER_ACTIONS";

inline std::string helperActions(std::initializer_list<std::string> actions) {
  std::string joined;
  for (const auto& a : actions) {
    if (!joined.empty()) joined += '\x1f';
    joined += a;
  }
  return joined;
}

inline std::wstring wideText(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Sets (or, with nothing, removes) one environment variable of the process and restores it
// when destroyed. The process's block is what children and the platform layer read.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(wideText(name)) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 && n < 32768) {
      old_ = std::wstring(buf, n);
    } else if (n == 0 && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      old_ = std::wstring();
    }
    apply(value ? std::optional(wideText(*value)) : std::nullopt);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    for (unsigned i = 0; i < 1000 && path_.empty(); ++i) {
      const auto candidate =
          base / ("vantor-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                  std::to_string(::GetTickCount64()) + "-" + std::to_string(i));
      if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr)) path_ = candidate;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `name` in this folder and returns its path. Windows keeps no
  // permission bits but the read-only attribute, set when the owner may not write.
  std::filesystem::path write(const std::string& name, std::string_view content,
                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write) {
    const auto file = path_ / std::filesystem::path(wideText(name));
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

// A named pipe that stands in for a FIFO. `waitForWriter` blocks until a process (the
// helper's --notify) connects to it and closes it again.
class Fifo {
 public:
  explicit Fifo(const std::filesystem::path& /*dir*/)
      : path_("\\\\.\\pipe\\vantor-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64()) + "-" + std::to_string(next()++)) {
    pipe_ = ::CreateNamedPipeW(wideText(path_).c_str(), PIPE_ACCESS_INBOUND,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  }
  ~Fifo() {
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }
  void waitForWriter() const {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
    char c;
    DWORD got = 0;
    while (::ReadFile(pipe_, &c, 1, &got, nullptr) && got > 0) {
    }
  }

 private:
  static unsigned& next() {
    static unsigned n = 0;
    return n;
  }
  std::string path_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// True when the process `pid`, which need not be a child of this one, has ended by `timeout`.
inline bool processEnds(long long pid, std::chrono::milliseconds timeout) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // gone already
  const DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  ::CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

}  // namespace vantor::testing
