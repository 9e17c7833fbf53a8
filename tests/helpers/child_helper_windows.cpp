// A child program for tests on Windows: the same actions as the POSIX helper, made with Win32
// calls, so that the process runner and the iperf3 runner meet a real Windows child.
//
// Actions run in order. They come from the command line when the first argument is an action;
// otherwise (when the helper stands in for another program and gets that program's arguments)
// they come from the environment variable VANTOR_HELPER_ACTIONS, separated by the byte 0x1F.
//
//   --out TEXT         write TEXT to standard output
//   --out-file PATH    copy the file PATH to standard output
//   --err TEXT         write TEXT to standard error
//   --flood N          write N bytes ('x') to standard output
//   --flood-err N      write N bytes ('y') to standard error
//   --exit N           exit at once with status N
//   --hang             block forever
//   --signal N         end at once as a killed process does, with status 128 + N
//   --grandchild       start a copy of itself that holds both output streams open and hangs;
//                      its process id is written to standard error as "grandchild PID\n"
//   --notify NAME      connect to the named pipe NAME and close it again, waking its reader
//   --handle N         write to standard error "open PATH\n" when the number N is a file
//                      handle of this process (with the file's path), else "closed\n"
//   --report           write one JSON object to standard output: "args" (every argument after
//                      the program name), "env" (every environment entry), "fds" (the open C
//                      runtime descriptors), "stdin" ("null-device" when standard input is the
//                      null device, else "other") and an "end" object
// Without actions the helper exits with status 0. A bad action exits with status 99.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h uses its types.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kActionsVariable = L"VANTOR_HELPER_ACTIONS";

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
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

void writeAll(DWORD which, const char* data, size_t size) {
  HANDLE h = ::GetStdHandle(which);
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) ::ExitProcess(98);
    data += written;
    size -= written;
  }
}

void writeAll(DWORD which, const std::string& text) { writeAll(which, text.data(), text.size()); }

void flood(DWORD which, long long count, char fill) {
  const std::string block(64 * 1024, fill);
  while (count > 0) {
    const size_t n =
        count < static_cast<long long>(block.size()) ? static_cast<size_t>(count) : block.size();
    writeAll(which, block.data(), n);
    count -= static_cast<long long>(n);
  }
}

[[noreturn]] void hang() {
  for (;;) ::Sleep(INFINITE);
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

std::string report(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) env.push_back(toUtf8(e));
    ::FreeEnvironmentStringsW(block);
  }
  std::string fds = "[";
  for (int fd = 0; fd < 64; ++fd) {
    if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2) {
      fds += (fds.size() > 1 ? "," : "") + std::to_string(fd);
    }
  }
  fds += "]";
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool isNull = in != nullptr && in != INVALID_HANDLE_VALUE &&
                      ::GetFileType(in) == FILE_TYPE_CHAR && !::GetConsoleMode(in, &mode);
  return "{\"args\":" + jsonList(args) + ",\"env\":" + jsonList(env) + ",\"fds\":" + fds +
         ",\"stdin\":\"" + (isNull ? "null-device" : "other") + "\",\"end\":{\"helper\":true}}\n";
}

void startGrandchild() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (n == 0 || n >= std::size(self)) ::ExitProcess(97);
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
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ::ExitProcess(97);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  writeAll(STD_ERROR_HANDLE, "grandchild " + std::to_string(pi.dwProcessId) + "\n");
}

long long number(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') ::ExitProcess(99);
  return n;
}

std::string handleState(const std::string& value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(number(value)));
  DWORD flags = 0;
  if (!::GetHandleInformation(h, &flags) || ::GetFileType(h) != FILE_TYPE_DISK) return "closed\n";
  wchar_t path[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleW(h, path, static_cast<DWORD>(std::size(path)), 0);
  if (n == 0 || n >= std::size(path)) return "open ?\n";
  return "open " + toUtf8(std::wstring(path, n)) + "\n";
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(toUtf8(wide[i]));
  std::vector<std::string> actions = args;
  if (actions.empty() || actions[0].rfind("--", 0) != 0) {
    actions.clear();
    wchar_t list[32768];
    const DWORD n = ::GetEnvironmentVariableW(kActionsVariable, list, std::size(list));
    if (n > 0 && n < std::size(list)) {
      const std::string joined = toUtf8(std::wstring(list, n));
      std::string item;
      for (size_t i = 0; i <= joined.size(); ++i) {
        if (i == joined.size() || joined[i] == '\x1f') {
          actions.push_back(item);
          item.clear();
        } else {
          item += joined[i];
        }
      }
    }
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string& a = actions[i];
    const bool hasValue = i + 1 < actions.size();
    if (a == "--hang") hang();
    if (a == "--grandchild") {
      startGrandchild();
      continue;
    }
    if (a == "--report") {
      writeAll(STD_OUTPUT_HANDLE, report(args));
      continue;
    }
    if (!hasValue) return 99;
    const std::string& value = actions[++i];
    if (a == "--out") {
      writeAll(STD_OUTPUT_HANDLE, value);
    } else if (a == "--err") {
      writeAll(STD_ERROR_HANDLE, value);
    } else if (a == "--out-file") {
      std::ifstream file(toWide(value).c_str(), std::ios::binary);
      if (!file) return 99;
      const std::string content((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
      writeAll(STD_OUTPUT_HANDLE, content);
    } else if (a == "--flood") {
      flood(STD_OUTPUT_HANDLE, number(value), 'x');
    } else if (a == "--flood-err") {
      flood(STD_ERROR_HANDLE, number(value), 'y');
    } else if (a == "--exit") {
      return static_cast<int>(number(value));
    } else if (a == "--signal") {
      ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + number(value)));
      hang();
    } else if (a == "--notify") {
      HANDLE pipe = ::CreateFileW(toWide(value).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return 99;
      ::CloseHandle(pipe);
    } else if (a == "--handle") {
      writeAll(STD_ERROR_HANDLE, handleState(value));
    } else {
      return 99;
    }
  }
  return 0;
}
