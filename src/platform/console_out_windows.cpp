// The standard output streams on Windows: UTF-8 bytes to files and pipes as they are, and
// UTF-16 to the console, so that the program's Chinese text reads right in any code page.
#include <windows.h>

#include <algorithm>
#include <streambuf>
#include <string>

#include "platform/console_out.h"
#include "platform/unicode.h"
#include "platform/win32_support.h"

namespace vantor {
namespace {

// How many bytes at the end of `text` begin a UTF-8 sequence that the text does not finish.
std::size_t incompleteTail(std::string_view text) {
  const std::size_t lookBack = std::min<std::size_t>(text.size(), 3);
  for (std::size_t back = 1; back <= lookBack; ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if ((b & 0xE0) == 0xC0) need = 2;
    if ((b & 0xF0) == 0xE0) need = 3;
    if ((b & 0xF8) == 0xF0) need = 4;
    return need > back ? back : 0;
  }
  return 0;
}

bool writeFile(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x40000000));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool writeConsoleWide(HANDLE h, std::wstring_view rest) {
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return false;
    rest.remove_prefix(written);
  }
  return true;
}

// A buffer in front of one standard handle.
class StandardHandleBuf : public std::streambuf {
 public:
  explicit StandardHandleBuf(DWORD which) : which_(which) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  ~StandardHandleBuf() override { sync(); }

 protected:
  int_type overflow(int_type ch) override {
    if (!flushBuffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return flushBuffer() ? 0 : -1; }

 private:
  bool flushBuffer() {
    const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    const bool ok = writeOut(pending);
    setp(buffer_, buffer_ + sizeof buffer_);
    return ok;
  }

  bool writeOut(std::string_view bytes) {
    if (bytes.empty() && carried_.empty()) return true;
    // The handle is asked for each time: the program may have been given a new one.
    HANDLE h = ::GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) return writeConsole(h, bytes);
    if (!carried_.empty()) {
      const std::string carried = std::move(carried_);
      carried_.clear();
      if (!writeFile(h, carried)) return false;
    }
    return writeFile(h, bytes);
  }

  // A character split between two flushes is held back until its last byte has come.
  bool writeConsole(HANDLE h, std::string_view bytes) {
    std::string text = std::move(carried_);
    carried_.clear();
    text.append(bytes);
    const std::size_t tail = incompleteTail(text);
    carried_.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
    return writeConsoleWide(h, widen(text));
  }

  DWORD which_;
  char buffer_[4096];
  std::string carried_;  // the start of a UTF-8 sequence that a later write completes
};

}  // namespace

bool writeStandardOutputDirect(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return writeConsoleWide(h, widen(bytes));
  return writeFile(h, bytes);
}

std::ostream& standardOutput() {
  static StandardHandleBuf buf(STD_OUTPUT_HANDLE);
  static std::ostream stream(&buf);
  return stream;
}

std::ostream& standardError() {
  static StandardHandleBuf buf(STD_ERROR_HANDLE);
  static std::ostream stream(&buf);
  static const bool unbuffered = [] {
    stream.setf(std::ios::unitbuf);
    return true;
  }();
  (void)unbuffered;
  return stream;
}

// Nothing to do here: a write to a closed pipe fails without a signal, and a handle opened later
// never takes the place of a missing standard handle.
void guardStandardStreams() {}

}  // namespace vantor
