// Test support on Windows: scoped environment changes, the temporary folder's creation, named
// pipes that stand in for FIFOs, inheritable handles and waiting for a process that is not ours
// to end. Included by test_support.h.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::testing {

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

// A path from UTF-8 text, which is what file names are here.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(wideText(text));
}

// A new folder under the system's temporary folder; empty when none could be made.
inline std::filesystem::path makeTempDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (unsigned i = 0; i < 1000; ++i) {
    const auto candidate = base / ("vantor-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                   std::to_string(::GetTickCount64()) + "-" + std::to_string(i));
    if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr)) return candidate;
  }
  return {};
}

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

// The file `path` open for reading through an inheritable handle, so that every child started
// with handle inheritance would get it unless the one who starts it says otherwise.
class InheritableFile {
 public:
  explicit InheritableFile(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~InheritableFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;

  bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The handle's value as the helper's --handle takes it.
  std::string number() const { return std::to_string(reinterpret_cast<std::intptr_t>(handle_)); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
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
