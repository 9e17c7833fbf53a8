// The process environment on Windows, read through the wide Win32 calls and given as UTF-8.
#include <windows.h>

#include "platform/env.h"
#include "platform/win32_support.h"

namespace vantor {

std::optional<std::string> getEnv(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const std::wstring wideName = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty text"; only the error tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

std::vector<std::string> environmentList() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    entries.push_back(narrow(entry));
    e += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

long long processId() { return static_cast<long long>(::GetCurrentProcessId()); }

}  // namespace vantor
