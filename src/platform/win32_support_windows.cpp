// UTF-8 and UTF-16 conversions, system error texts and the Winsock start on Windows.
#include <windows.h>
#include <winsock2.h>

#include "platform/unicode.h"
#include "platform/win32_support.h"

namespace vantor {

// Converts text between UTF-8 and the UTF-16 of the wide Win32 calls, and turns system messages
// into one-line UTF-8 texts by way of narrow. The conversions rest on decodeRune and appendUtf8,
// so malformed input becomes U+FFFD instead of an error. Starting Winsock is separate and happens
// at the first call of winsockReady.
std::wstring widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = decodeRune(text, pos);
    pos += r.width;
    const char32_t cp = r.valid ? r.cp : kReplacementChar;
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      // U+1F600 gives v = 0xF600: its high bits 0x3D make D83D, its low ten bits 0x200 make DE00.
      out += static_cast<wchar_t>(0xD800 + (v >> 10));
      out += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      // Without a low surrogate here, only the first unit is replaced and the next is examined on
      // its own.
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // appendUtf8 turns a lone surrogate into U+FFFD.
    appendUtf8(out, unit);
  }
  return out;
}

std::string systemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast; it is copied
  // before LocalFree releases it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end with a line break, sometimes in the middle too.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

bool winsockReady() {
  // Initialised once even when several threads call together; a failure is kept too and not
  // retried.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace vantor
