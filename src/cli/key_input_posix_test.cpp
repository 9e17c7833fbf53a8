// Test key input from real pipes, files, the environment and a hidden prompt on a real
// pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "cli/key_input.h"
#include "platform/clock.h"
#include "platform/signal.h"
#include "platform/thread.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

const std::string kKey16 = "0123456789abcdef";
const std::string kOtherKey = "environment-key-000";

// Sets or clears PROBE_TOKEN for one test and puts the previous value back afterwards.
class ProbeTokenScope {
 public:
  explicit ProbeTokenScope(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kProbeTokenVariable)) saved_ = old;
    if (value) {
      ::setenv(kProbeTokenVariable, value->c_str(), 1);
    } else {
      ::unsetenv(kProbeTokenVariable);
    }
  }
  ~ProbeTokenScope() {
    if (saved_) {
      ::setenv(kProbeTokenVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kProbeTokenVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A pipe whose read end is handed over as standard input, with `input` already written and
// the write end closed.
class InputPipe {
 public:
  explicit InputPipe(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~InputPipe() { ::close(fd_); }
  InputFile file() const { return InputFile{fd_}; }

 private:
  int fd_ = -1;
};

std::string keyText(const SecretBytes& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

struct KeyCase {
  const char* name;
  std::string input;
  std::optional<std::string> wantKey;  // empty when an error is expected
  const char* wantError;
};

// Reads the key with `in` and checks the outcome; nothing may be written to the prompt sink.
void expectKey(const KeyCase& c, InputFile in, bool fromStdin) {
  std::ostringstream prompt;
  auto got = readProbeKey(in, prompt, fromStdin);
  EXPECT_EQ(prompt.str(), "") << c.name;
  if (c.wantKey) {
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(keyText(*got), *c.wantKey) << c.name;
  } else {
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, c.wantError) << c.name;
  }
}

TEST(ReadProbeKey, FromStandardInputLine) {
  const std::string k512(512, 'k');
  const std::string k500(500, 'k');
  // 500 key bytes, spaces up to the 1025-byte limit, then a byte that the limit cuts off.
  const std::string cutToValid = k500 + std::string(525, ' ') + "x\n";
  const KeyCase kCases[] = {
      {"line feed", kKey16 + "\n", "0123456789abcdef", nullptr},
      {"CRLF", kKey16 + "\r\n", "0123456789abcdef", nullptr},
      {"last line without line feed", kKey16, "0123456789abcdef", nullptr},
      {"only the first line", kKey16 + "\nsecond-line-0123456789\n", "0123456789abcdef", nullptr},
      {"ASCII white space", "\t\v\f  " + kKey16 + " \r\n", "0123456789abcdef", nullptr},
      {"Unicode white space", "\u3000\u00a0" + kKey16 + "\u3000\u2003\n", "0123456789abcdef",
       nullptr},
      {"512 bytes", k512 + "\n", k512, nullptr},
      {"limit cuts the tail", cutToValid, k500, nullptr},
      {"empty input", "", std::nullopt, kKeyBadLength},
      {"empty line", "\n", std::nullopt, kKeyBadLength},
      {"15 bytes", "0123456789abcde\n", std::nullopt, kKeyBadLength},
      {"513 bytes", std::string(513, 'k') + "\n", std::nullopt, kKeyBadLength},
      {"over the limit", std::string(2000, 'k'), std::nullopt, kKeyBadLength},
  };
  // PROBE_TOKEN holds another valid key: standard input wins over it.
  ProbeTokenScope token(kOtherKey);
  for (const auto& c : kCases) {
    InputPipe pipe(c.input);
    expectKey(c, pipe.file(), true);
  }
}

// The line feed ends the read: a writer that keeps its end open does not hold the key back.
TEST(ReadProbeKey, StandardInputLineEndsWithoutEndOfInput) {
  ProbeTokenScope token(std::nullopt);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = kKey16 + "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  Signal done;
  std::optional<Result<SecretBytes>> got;
  JoiningThread reader([&] {
    std::ostringstream prompt;
    got.emplace(readProbeKey(InputFile{fds[0]}, prompt, true));
    done.raise();
  });
  const bool returned = done.waitUntil(monoNow() + 30s);
  ::close(fds[1]);  // lets a reader that waits for the end of input go, so the test ends
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(returned) << "the read waited for more than one line";
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(keyText(got->value()), kKey16);
}

TEST(ReadProbeKey, StandardInputReadFailure) {
  ProbeTokenScope token(kOtherKey);
  const int dir = ::open("/", O_RDONLY);
  ASSERT_GE(dir, 0);
  expectKey({"directory", "", std::nullopt, kKeyStdinReadFailed}, InputFile{dir}, true);
  ::close(dir);
  expectKey({"no standard input", "", std::nullopt, kKeyStdinReadFailed}, InputFile{}, true);
}

TEST(ReadProbeKey, FromProbeTokenVariable) {
  const KeyCase kCases[] = {
      {"plain", kKey16, "0123456789abcdef", nullptr},
      {"spaces around", "  " + kKey16 + "  ", "0123456789abcdef", nullptr},
      {"ideographic spaces around", "\u3000\u3000" + kKey16 + "\u3000", "0123456789abcdef",
       nullptr},
      {"six Chinese characters are 18 bytes", "网页测试密钥", "网页测试密钥", nullptr},
      {"five Chinese characters are 15 bytes", "网页测试钥", std::nullopt, kKeyBadLength},
      {"only spaces", "      ", std::nullopt, kKeyBadLength},
      {"only ideographic spaces", "\u3000\u3000\u3000\u3000\u3000\u3000", std::nullopt,
       kKeyBadLength},
      {"15 bytes", "0123456789abcde", std::nullopt, kKeyBadLength},
      {"513 bytes", std::string(513, 'k'), std::nullopt, kKeyBadLength},
  };
  for (const auto& c : kCases) {
    ProbeTokenScope token(c.input);
    // Standard input is a pipe with another key: neither it nor the prompt is consulted.
    InputPipe pipe(kOtherKey + "\n");
    expectKey(c, pipe.file(), false);
  }
  const std::string k512(512, 'k');
  ProbeTokenScope token(k512);
  InputPipe pipe("");
  expectKey({"512 bytes", "", k512, nullptr}, pipe.file(), false);
}

// Without the switch and without PROBE_TOKEN, redirected input gets the console message at
// once and nothing is printed.
TEST(ReadProbeKey, RedirectedInputWithoutKeyNeedsConsole) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("0123456789abcdef\n", file);
  std::fflush(file);
  std::rewind(file);
  const std::optional<std::string> kUnsetAndEmpty[] = {std::nullopt, ""};
  for (const auto& env : kUnsetAndEmpty) {
    ProbeTokenScope token(env);
    InputPipe pipe(kKey16 + "\n");
    expectKey({"pipe", "", std::nullopt, kKeyNeedsConsole}, pipe.file(), false);
    expectKey({"file", "", std::nullopt, kKeyNeedsConsole}, InputFile{::fileno(file)}, false);
    expectKey({"no standard input", "", std::nullopt, kKeyNeedsConsole}, InputFile{}, false);
  }
  std::fclose(file);
}

// --- The hidden prompt on a real pseudo-terminal ---

// What to do once the keys have been typed.
enum class After { nothing, hangUp, interruptKey, terminate };

struct PromptRun {
  std::string prompt;   // what the child wrote to standard error
  std::string screen;   // what the terminal showed
  std::string outcome;  // "key:<key>" or "error:<message>", empty when the child died
  int waitStatus = 0;
  bool modeRestored = false;  // the terminal's input and local modes back as they were
};

bool readSome(int fd, std::string& into) {
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0;
}

// Runs readProbeKey in a child whose standard input and output are a fresh pseudo-terminal
// (its controlling terminal) and whose standard error is a pipe. Types `keys` once the
// terminal is in no-echo mode, then does `after`.
PromptRun runPrompt(const std::string& keys, After after, bool ignoreInterrupt = false) {
  PromptRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const std::string slaveName = ::ptsname(master);
  // The fresh terminal's mode, which the child finds and must leave behind.
  struct termios initial {};
  EXPECT_EQ(::tcgetattr(master, &initial), 0);
  int errPipe[2], resultPipe[2];
  EXPECT_EQ(::pipe(errPipe), 0);
  EXPECT_EQ(::pipe(resultPipe), 0);

  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(90);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(errPipe[1], 2);
    ::close(slave);
    ::close(master);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    ::close(resultPipe[0]);
    ::unsetenv(kProbeTokenVariable);
    // A hang-up is how the test ends the input; it must not end the child.
    ::signal(SIGHUP, SIG_IGN);
    if (ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
    auto key = readProbeKey(InputFile{0}, std::cerr, false);
    const std::string outcome = key.ok() ? "key:" + keyText(*key) : "error:" + key.error().message;
    if (::write(resultPipe[1], outcome.data(), outcome.size()) < 0) ::_exit(91);
    ::_exit(0);
  }
  ::close(errPipe[1]);
  ::close(resultPipe[1]);
  EXPECT_GT(child, 0);

  const MonoTime deadline = monoNow() + 30s;
  // The prompt is written before the terminal is switched; keys typed earlier would echo.
  while (run.prompt.size() < std::string(kKeyPrompt).size() && monoNow() < deadline) {
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && !readSome(errPipe[0], run.prompt)) break;
  }
  bool hidden = false;
  while (!hidden && monoNow() < deadline) {
    struct termios mode {};
    hidden = ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
    if (!hidden) std::this_thread::sleep_for(1ms);  // no event tells when the mode changes
  }
  EXPECT_TRUE(hidden) << "the terminal never left echo mode";
  EXPECT_EQ(static_cast<std::size_t>(::write(master, keys.data(), keys.size())), keys.size());

  switch (after) {
    case After::nothing:
      break;
    case After::hangUp:
      ::close(master);
      break;
    case After::interruptKey: {
      const char intr = '\x03';
      EXPECT_EQ(::write(master, &intr, 1), 1);
      break;
    }
    case After::terminate:
      ::kill(child, SIGTERM);
      break;
  }

  // Collect the outcome and whatever the terminal shows until the child has gone.
  const int flags = ::fcntl(master, F_GETFL);
  if (after != After::hangUp) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  bool resultOpen = true;
  while (resultOpen && monoNow() < deadline) {
    pollfd p[2] = {{resultPipe[0], POLLIN, 0}, {after == After::hangUp ? -1 : master, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[1].revents & POLLIN) readSome(master, run.screen);
    if (p[0].revents & (POLLIN | POLLHUP)) resultOpen = readSome(resultPipe[0], run.outcome);
  }
  if (resultOpen) ::kill(child, SIGKILL);
  EXPECT_EQ(::waitpid(child, &run.waitStatus, 0), child);
  while (readSome(errPipe[0], run.prompt)) {
  }
  if (after != After::hangUp) {
    while (readSome(master, run.screen)) {
    }
    struct termios restored {};
    run.modeRestored = ::tcgetattr(master, &restored) == 0 && restored.c_lflag == initial.c_lflag &&
                       restored.c_iflag == initial.c_iflag;
    ::close(master);
  }
  ::close(errPipe[0]);
  ::close(resultPipe[0]);
  return run;
}

const std::string kPromptLine = std::string(kKeyPrompt) + "\n";

TEST(ReadProbeKeyPrompt, TypedKeyIsHiddenAndEditable) {
  static const struct {
    const char* name;
    std::string keys;
    std::string wantOutcome;
  } kCases[] = {
      {"Enter ends the line", kKey16 + "\r", "key:" + kKey16},
      {"delete erases",
       "0123456789abcdeX\x7f"
       "f\r",
       "key:" + kKey16},
      {"backspace erases",
       "0123456789abcdeXY\x08\x08"
       "f\r",
       "key:" + kKey16},
      {"erasing nothing is harmless", "\x7f\x08" + kKey16 + "\r", "key:" + kKey16},
      {"line feed is ignored", "0123456789\nabcdef\r", "key:" + kKey16},
      {"white space is trimmed", "  " + kKey16 + "\u3000\t\r", "key:" + kKey16},
      {"input after Enter is left", kKey16 + "\rmore", "key:" + kKey16},
      {"Enter at once", "\r", std::string("error:") + kKeyBadLength},
  };
  for (const auto& c : kCases) {
    const PromptRun run = runPrompt(c.keys, After::nothing);
    EXPECT_EQ(run.outcome, c.wantOutcome) << c.name;
    EXPECT_EQ(run.prompt, kPromptLine) << c.name;
    EXPECT_EQ(run.screen, "") << c.name << ": typed bytes were echoed";
    EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0) << c.name;
    EXPECT_TRUE(run.modeRestored) << c.name;
  }
}

TEST(ReadProbeKeyPrompt, EndOfInputWithNothingTypedFails) {
  const PromptRun run = runPrompt("", After::hangUp);
  EXPECT_EQ(run.outcome, std::string("error:") + kKeyHiddenReadFailed);
  EXPECT_EQ(run.prompt, kPromptLine);
}

// An interrupt or termination during the prompt gives the terminal back its echo and ends the
// process as the signal does.
TEST(ReadProbeKeyPrompt, SignalDuringPromptRestoresTerminal) {
  static const struct {
    const char* name;
    After after;
    int wantSignal;
  } kCases[] = {
      {"Ctrl+C", After::interruptKey, SIGINT},
      {"termination request", After::terminate, SIGTERM},
  };
  for (const auto& c : kCases) {
    const PromptRun run = runPrompt("0123", c.after);
    EXPECT_TRUE(WIFSIGNALED(run.waitStatus) && WTERMSIG(run.waitStatus) == c.wantSignal)
        << c.name << ": wait status " << run.waitStatus;
    EXPECT_TRUE(run.modeRestored) << c.name;
    EXPECT_EQ(run.outcome, "") << c.name;
    EXPECT_EQ(run.prompt, kKeyPrompt) << c.name;
    EXPECT_EQ(run.screen, "") << c.name;
  }
}

TEST(ReadProbeKeyPrompt, IgnoredInterruptStaysIgnored) {
  // The interrupt key is taken by the terminal, not passed on as a byte of the key.
  const PromptRun run = runPrompt("\x03" + kKey16 + "\r", After::nothing, true);
  EXPECT_EQ(run.outcome, "key:" + kKey16);
  EXPECT_EQ(run.screen, "");
  EXPECT_TRUE(run.modeRestored);
}

}  // namespace
}  // namespace vantor
