// Console services, standard output streams and the environment on Windows: redirected input,
// the hidden line read on a real console, exact bytes on redirected output, UTF-8 <-> UTF-16.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/console.h"
#include "platform/console_out.h"
#include "platform/env.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

InputFile fileOf(HANDLE h) { return InputFile{reinterpret_cast<std::intptr_t>(h)}; }

// An anonymous pipe whose ends close with it.
struct TestPipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  TestPipe() { ::CreatePipe(&read, &write, nullptr, 1 << 16); }
  ~TestPipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read != nullptr) ::CloseHandle(read);
    read = nullptr;
  }
  void closeWrite() {
    if (write != nullptr) ::CloseHandle(write);
    write = nullptr;
  }
  void put(std::string_view bytes) const {
    DWORD n = 0;
    ::WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  }
  std::string takeAvailable() const {
    std::string out;
    DWORD available = 0;
    while (::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD n = 0;
      ::ReadFile(read, chunk.data(), available, &n, nullptr);
      out.append(chunk, 0, n);
    }
    return out;
  }
};

TEST(WindowsConsole, RedirectedInputIsNoConsoleAndReadsToItsEnd) {
  TestPipe pipe;
  ASSERT_NE(pipe.read, nullptr);
  EXPECT_FALSE(isConsole(InputFile{}));
  EXPECT_FALSE(isConsole(InputFile{0}));
  EXPECT_FALSE(isConsole(fileOf(pipe.read)));

  pipe.put("key 密钥\r\n");
  pipe.closeWrite();
  std::string got;
  char buf[4];
  for (;;) {
    auto n = readInput(fileOf(pipe.read), buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message;
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "key 密钥\r\n");

  const auto hidden = readHiddenLine(fileOf(pipe.read));
  ASSERT_FALSE(hidden.ok());
  EXPECT_FALSE(readInput(InputFile{}, buf, sizeof buf).ok());
}

KEY_EVENT_RECORD keyDown(wchar_t ch) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = TRUE;
  k.wRepeatCount = 1;
  k.uChar.UnicodeChar = ch;
  return k;
}

// Keys typed into a real console: no echo, carriage return ends the line, line feed is
// ignored, backspace removes one byte, and the console's mode is the same afterwards.
TEST(WindowsConsole, HiddenLineReadsTypedKeysAndRestoresTheMode) {
  if (!::AllocConsole()) {
    GTEST_SKIP() << "no console can be made here (a headless Wine has none): error "
                 << ::GetLastError();
  }
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  DWORD before = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &before));
  EXPECT_TRUE(isConsole(fileOf(in)));

  const std::wstring typed = L"ab\bc\n测\r";
  std::vector<INPUT_RECORD> records;
  for (wchar_t ch : typed) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent = keyDown(ch);
    records.push_back(r);
  }
  DWORD written = 0;
  ASSERT_TRUE(
      ::WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written));
  const auto line = readHiddenLine(fileOf(in));
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(line->data()), line->size()), "ac测");
  DWORD after = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);
  ::CloseHandle(in);
  ::FreeConsole();
}

// Redirected standard output and error get the bytes as written: UTF-8, line feeds alone.
TEST(WindowsConsoleOut, RedirectedStreamsKeepBytesExact) {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    TestPipe pipe;
    HANDLE saved = ::GetStdHandle(which);
    ::SetStdHandle(which, pipe.write);
    std::ostream& stream = which == STD_OUTPUT_HANDLE ? standardOutput() : standardError();
    stream << "报告已保存： C:\\r.json\n" << 25 << '\n' << std::flush;
    ::SetStdHandle(which, saved);
    EXPECT_EQ(pipe.takeAvailable(), "报告已保存： C:\\r.json\n25\n") << which;
  }
}

TEST(WindowsEnv, ReadsVariablesAsUtf8) {
  {
    testing::ScopedEnv set("VANTOR_TEST_值", "密钥 value");
    EXPECT_EQ(getEnv("VANTOR_TEST_值"), "密钥 value");
    const auto all = environmentList();
    EXPECT_NE(std::find(all.begin(), all.end(), "VANTOR_TEST_值=密钥 value"), all.end());
  }
  EXPECT_EQ(getEnv("VANTOR_TEST_值"), std::nullopt);
  testing::ScopedEnv empty("VANTOR_TEST_EMPTY", "");
  EXPECT_EQ(getEnv("VANTOR_TEST_EMPTY"), "");
  // Longer than the first buffer the value is read into.
  const std::string longValue = std::string(3000, 'k') + "尾";
  testing::ScopedEnv big("VANTOR_TEST_LONG", longValue);
  EXPECT_TRUE(getEnv("VANTOR_TEST_LONG") == longValue);
  EXPECT_EQ(processId(), static_cast<long long>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace vantor
