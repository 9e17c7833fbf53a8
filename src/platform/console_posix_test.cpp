// The console-mode query and plain reads on real pipes, files and a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace vantor {
namespace {

TEST(Console, OnlyATerminalIsAConsole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The slave side can be opened only after grantpt and unlockpt have succeeded on the master.
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int slave = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  EXPECT_FALSE(isConsole(InputFile{fds[0]}));
  EXPECT_FALSE(isConsole(InputFile{::fileno(file)}));
  EXPECT_FALSE(isConsole(InputFile{}));
  EXPECT_TRUE(isConsole(InputFile{slave}));

  ::close(slave);
  ::close(terminal);
  std::fclose(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Console, ReadInputReadsToTheEndAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  char buf[8] = {};
  auto first = readInput(InputFile{fds[0]}, buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf, *first), "abc");
  // With the write end closed, the drained pipe returns 0 at once; were it still open, this read
  // would block.
  auto end = readInput(InputFile{fds[0]}, buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  ::close(fds[0]);

  EXPECT_FALSE(readInput(InputFile{}, buf, sizeof buf).ok());
  // A directory opens for reading but read() on it fails, which covers the system call's error
  // path. The default InputFile above holds -1 and is turned away before any read.
  const int dir = ::open("/", O_RDONLY);
  ASSERT_GE(dir, 0);
  EXPECT_FALSE(readInput(InputFile{dir}, buf, sizeof buf).ok());
  ::close(dir);
}

TEST(Console, HiddenReadNeedsATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The mode query fails on a pipe, so the call returns before reading. The write end is still
  // open, so a read here would hang.
  EXPECT_FALSE(readHiddenLine(InputFile{fds[0]}).ok());
  EXPECT_FALSE(readHiddenLine(InputFile{}).ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vantor
