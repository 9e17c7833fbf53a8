// Console services on Windows: the console-mode query, reads of standard input (wide console
// reads turned into UTF-8 when it is a console) and the hidden line read.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/hidden_line.h"
#include "platform/mutex.h"
#include "platform/win32_support.h"

namespace vantor {
namespace {

HANDLE toHandle(InputFile in) { return reinterpret_cast<HANDLE>(in.native); }

bool invalid(InputFile in) {
  return in.native == -1 || in.native == 0;  // INVALID_HANDLE_VALUE or no handle at all
}

Error win32Error(const char* what, DWORD code) {
  return Error(std::string(what) + ": " + systemErrorText(code));
}

// Ctrl+Z typed at the start of a console read is the console's end of input.
constexpr wchar_t kConsoleEof = 0x1A;

// UTF-8 bytes of a console read that did not fit into the caller's buffer, handed out first
// by the next read.
Mutex gPendingMu;
std::string gPending GUARDED_BY(gPendingMu);

// Reads UTF-16 units from the console and returns them as UTF-8; an empty text at the end of
// input. A high surrogate at the end of a read is completed by reading one unit more.
Result<std::string> readConsoleText(HANDLE console, std::size_t maxUnits) {
  std::wstring units(std::max<std::size_t>(maxUnits, 1), L'\0');
  DWORD got = 0;
  if (!::ReadConsoleW(console, units.data(), static_cast<DWORD>(units.size()), &got, nullptr)) {
    return win32Error("read", ::GetLastError());
  }
  units.resize(got);
  if (!units.empty() && units.front() == kConsoleEof) return std::string();
  if (!units.empty() && units.back() >= 0xD800 && units.back() < 0xDC00) {
    wchar_t low = 0;
    DWORD more = 0;
    if (::ReadConsoleW(console, &low, 1, &more, nullptr) && more == 1) units += low;
  }
  return narrow(units);
}

// What the console control handler needs to put the console's mode back while a hidden read
// runs: written before the handler is installed and cleared after it is removed.
std::atomic<HANDLE> gRestoreHandle{nullptr};
std::atomic<DWORD> gSavedMode{0};

// Runs on a thread of the system's when Ctrl+C, Ctrl+Break or a close, log-off or shut-down
// arrives during the hidden read: the mode is restored and the event goes on to the handlers
// installed before (the default one ends the process).
BOOL WINAPI restoreConsoleMode(DWORD /*event*/) {
  if (HANDLE h = gRestoreHandle.load(); h != nullptr) ::SetConsoleMode(h, gSavedMode.load());
  return FALSE;
}

// Reads the console one character at a time; each character counts as its UTF-8 bytes, so a
// backspace removes one byte, as on a terminal.
Result<SecretBytes> collectHiddenLine(HANDLE console) {
  HiddenLine typed;
  wchar_t unit[2] = {};
  std::string bytes;
  std::optional<Result<SecretBytes>> line;
  while (!line) {
    DWORD got = 0;
    if (!::ReadConsoleW(console, unit, 1, &got, nullptr)) {
      line = win32Error("read", ::GetLastError());
      break;
    }
    if (got == 0 || unit[0] == kConsoleEof) {
      line = typed.atEndOfInput();
      break;
    }
    std::size_t units = 1;
    if (unit[0] >= 0xD800 && unit[0] < 0xDC00) {
      DWORD more = 0;
      if (::ReadConsoleW(console, unit + 1, 1, &more, nullptr) && more == 1) units = 2;
    }
    // A control key is one byte and never part of a longer character's bytes.
    bytes = narrow(std::wstring_view(unit, units));
    for (unsigned char b : bytes) {
      if (typed.type(b)) line = typed.take();
    }
    secureWipe(bytes);
    bytes.clear();
  }
  secureWipe(unit, sizeof unit);
  return std::move(*line);
}

}  // namespace

InputFile standardInput() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return InputFile{};
  return InputFile{reinterpret_cast<std::intptr_t>(h)};
}

bool isConsole(InputFile in) {
  DWORD mode = 0;
  return !invalid(in) && ::GetConsoleMode(toHandle(in), &mode) != 0;
}

Result<std::size_t> readInput(InputFile in, void* buffer, std::size_t size) {
  if (invalid(in)) return win32Error("read", ERROR_INVALID_HANDLE);
  if (size == 0) return std::size_t{0};
  auto* out = static_cast<char*>(buffer);
  if (isConsole(in)) {
    MutexLock lock(gPendingMu);
    if (gPending.empty()) {
      // Up to three UTF-8 bytes per UTF-16 unit; what does not fit waits for the next read.
      auto text = readConsoleText(toHandle(in), std::min<std::size_t>(size / 3, 4096));
      if (!text.ok()) return text.error();
      gPending = std::move(*text);
      if (gPending.empty()) return std::size_t{0};
    }
    const std::size_t n = std::min(size, gPending.size());
    std::copy_n(gPending.data(), n, out);
    secureWipe(gPending.data(), n);
    gPending.erase(0, n);
    return n;
  }
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
  DWORD got = 0;
  if (!::ReadFile(toHandle(in), out, chunk, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer of a pipe has closed it: that is the end of the input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win32Error("read", err);
  }
  return static_cast<std::size_t>(got);
}

Result<SecretBytes> readHiddenLine(InputFile in) {
  if (invalid(in)) return win32Error("GetConsoleMode", ERROR_INVALID_HANDLE);
  DWORD saved = 0;
  if (!::GetConsoleMode(toHandle(in), &saved)) {
    return win32Error("GetConsoleMode", ::GetLastError());
  }
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), toHandle(in), ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return win32Error("DuplicateHandle", ::GetLastError());
  }
  gSavedMode.store(saved);
  gRestoreHandle.store(dup);
  const bool handlerAdded = ::SetConsoleCtrlHandler(restoreConsoleMode, TRUE) != 0;

  // Line input and echo off; processed input on, so that Ctrl+C still raises the interrupt.
  const DWORD hidden =
      (saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT;
  Result<SecretBytes> line = Error("");
  if (!::SetConsoleMode(dup, hidden)) {
    line = win32Error("SetConsoleMode", ::GetLastError());
  } else {
    line = collectHiddenLine(dup);
  }
  ::SetConsoleMode(dup, saved);
  if (handlerAdded) ::SetConsoleCtrlHandler(restoreConsoleMode, FALSE);
  gRestoreHandle.store(nullptr);
  ::CloseHandle(dup);
  return line;
}

}  // namespace vantor
