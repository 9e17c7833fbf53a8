// The helper child's system calls on Windows, so that the process runner and the iperf3 runner
// meet a real Windows child.
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h uses its types.
#include <shellapi.h>

#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/helpers/child_helper.h"

namespace helper {
namespace {

// Performs the helper's actions through the wide Windows API, converting between UTF-16 and the
// UTF-8 that the shared code works with. Output goes straight to the standard handles through one
// write loop, with no buffer to lose when the process is terminated. The grandchild is started on
// those same handles and announced on standard error only once it exists. A failed write or start
// ends the process at once, while an unreadable file or pipe is handed back to the caller.
std::string toUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring toWide(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills. With an explicit length no terminator is
  // counted, so n is exactly the size of the result.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

// The wide command line, so that arguments outside the legacy code page arrive intact.
std::vector<std::string> commandArguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < count; ++i) args.push_back(toUtf8(wide[i]));
  return args;
}

std::optional<std::string> environmentValue(const char* name) {
  wchar_t value[32768];
  const DWORD n = ::GetEnvironmentVariableW(toWide(name).c_str(), value, std::size(value));
  // 0 covers both unset and empty. When the buffer is too small the call returns the size it
  // needs, so n is a length only while it is below the buffer size.
  if (n == 0 || n >= std::size(value)) return std::nullopt;
  return toUtf8(std::wstring(value, n));
}

void writeAll(Stream stream, const char* data, std::size_t size) {
  HANDLE h = ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so larger sizes go out in pieces of at most 256 MiB: 300 MiB
    // becomes 256 and then 44.
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    // A successful write of 0 bytes also counts as failure, because the loop would otherwise never
    // advance.
    if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) ::ExitProcess(98);
    data += written;
    size -= written;
  }
}

void hang() {
  for (;;) ::Sleep(INFINITE);
}

// Windows has no death by signal, so the number survives only in the exit status: 9 gives 137.
void endBySignal(int number) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + number));
  hang();
}

void stopSelf() {
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  writeAll(Stream::out, pid.data(), pid.size());
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of terminated strings closed by an empty one; the + 1 steps over each
    // terminator.
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) env.push_back(toUtf8(e));
    ::FreeEnvironmentStringsW(block);
  }
  return env;
}

std::string openDescriptors() {
  std::string fds = "[";
  for (int fd = 0; fd < 64; ++fd) {
    // -1 means the descriptor is not open, -2 that a standard stream has no handle behind it;
    // neither is listed.
    if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2) {
      fds += (fds.size() > 1 ? "," : "") + std::to_string(fd);
    }
  }
  return fds + "]";
}

bool standardInputIsNullDevice() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // A console is a character device too, but GetConsoleMode succeeds on it and fails on the null
  // device.
  return in != nullptr && in != INVALID_HANDLE_VALUE && ::GetFileType(in) == FILE_TYPE_CHAR &&
         !::GetConsoleMode(in, &mode);
}

void startGrandchild(const char* /*self*/) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // A result equal to the buffer size means the path was cut off.
  if (n == 0 || n >= std::size(self)) ::ExitProcess(97);
  // The quotes keep a path with spaces together as one argument.
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" --hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // The standard handles this helper got are inheritable copies already.
  for (HANDLE h : {si.hStdOutput, si.hStdError}) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
  // Inheritance must be TRUE for the standard handles to reach the copy.
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ::ExitProcess(97);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // The id was copied into pi, so closing the handles above does not affect it, and the grandchild
  // runs on without them.
  const std::string text = "grandchild " + std::to_string(pi.dwProcessId) + "\n";
  writeAll(Stream::err, text.data(), text.size());
}

std::optional<std::string> fileContent(const std::string& path) {
  // The wide path lets names outside the legacy code page open.
  std::ifstream file(toWide(path).c_str(), std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool notify(const std::string& path) {
  HANDLE pipe =
      ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Opening does not wait: it fails at once when the pipe does not exist or its instances are all
  // in use. Closing is what ends the reader's loop.
  if (pipe == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(pipe);
  return true;
}

std::string descriptorState(long long number) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(number));
  DWORD flags = 0;
  // Handle values are numbered per process, so the same number may belong to some unrelated object
  // here. Only disk files count as open, which leaves out a pipe or an event that happens to have
  // that value.
  if (!::GetHandleInformation(h, &flags) || ::GetFileType(h) != FILE_TYPE_DISK) return "closed\n";
  wchar_t path[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleW(h, path, static_cast<DWORD>(std::size(path)), 0);
  // As above, a result not below the buffer size is a required size and not a path; the handle is
  // still reported as open.
  if (n == 0 || n >= std::size(path)) return "open ?\n";
  return "open " + toUtf8(std::wstring(path, n)) + "\n";
}

}  // namespace helper
