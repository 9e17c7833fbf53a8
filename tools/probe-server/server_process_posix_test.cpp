// The vantor-probe-server program as a real process: key sources, start line, serving, and a
// clean end on SIGINT and SIGTERM.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "test_client.h"

namespace vantor {
namespace {

using namespace testing_client;
using testing::HasSubstr;
using testing::StartsWith;

// The program, started with the given arguments and environment, its two output streams on
// pipes, and the standard descriptors in `closed` closed instead. The destructor kills and reaps
// it if a test left it running.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::optional<std::string>& token,
                const std::vector<int>& closed = {}) {
    std::vector<std::string> argv = {VANTOR_PROBE_SERVER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& entry : environmentList()) {
      if (!entry.starts_with("PROBE_TOKEN=")) env.push_back(entry);
    }
    if (token) env.push_back("PROBE_TOKEN=" + *token);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    auto cArgs = pointers(argv);
    auto cEnv = pointers(env);
    const int rc =
        ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cArgs.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  // The first line of standard output, without its newline; empty when none comes in time.
  std::string firstLine() {
    while (out_.find('\n') == std::string::npos) {
      if (!readSome(outFd_, out_, monoNow() + kGenerous)) break;
    }
    return out_.substr(0, out_.find('\n'));
  }

  // Sends `signal` and waits for the exit; returns the exit status, or -1 for a death by a
  // signal or no exit in time.
  int stopWith(int signal) {
    ::kill(pid_, signal);
    return waitExit();
  }

  void signal(int signal) { ::kill(pid_, signal); }

  // Reads standard output until it holds `text`; false when it does not come in time.
  bool waitForOutput(const std::string& text) {
    const MonoTime limit = monoNow() + kGenerous;
    while (out_.find(text) == std::string::npos) {
      if (!readSome(outFd_, out_, limit)) return false;
    }
    return true;
  }

  // Sends `signal` and waits for the exit without reading either stream, so that a process
  // whose output is full must end all the same; the status as waitExit gives it.
  int stopUnread(int signal) {
    ::kill(pid_, signal);
    return reap(monoNow() + kGenerous);
  }

  // Waits for the exit, reading both streams to their end; a process still running when the
  // time is up is killed and counts as -1.
  int waitExit() {
    const MonoTime limit = monoNow() + kGenerous;
    while (readSome(outFd_, out_, limit)) {
    }
    while (readSome(errFd_, err_, limit)) {
    }
    return reap(limit);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits for the exit until `limit`; the exit status, or -1 for a death by a signal or no exit
  // in time, when the process is killed.
  int reap(MonoTime limit) {
    const pid_t pid = std::exchange(pid_, -1);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (monoNow() >= limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  }

  // Appends what `fd` has within the time left; false at its end or when time is up.
  static bool readSome(int fd, std::string& into, MonoTime limit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - monoNow()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_, err_;
};

// The port from the start line, 0 when the line is not the expected one.
std::uint16_t portOf(const std::string& startLine) {
  static const std::regex kLine(
      "vantor-probe-server listening on udp 127\\.0\\.0\\.1:([0-9]+) \\(version [0-9.]+\\)");
  std::smatch m;
  if (!std::regex_match(startLine, m, kLine)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Opens a session and gets one echo back, as a client would.
void expectServes(std::uint16_t port, const PacketKey& key = kKey) {
  TestClient client(Ipv4Endpoint{{127, 0, 0, 1}, port});
  const Nonce nonce = nonceOf(1);
  const SessionId session = client.open(nonce, wallMillis(), key);
  ASSERT_NE(session, SessionId{});
  client.send(makeProbePacket(kProbeSize, key, probeHeaderOf(session, nonce, 1)));
  auto echo = client.receive();
  ASSERT_TRUE(echo.has_value());
  const ParsedPacket parsed = readProbePacket(*echo, key);
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.header.type, packetEcho);
  EXPECT_EQ(parsed.header.sequence, 1u);
}

// A port on 127.0.0.1 that was free a moment ago, for a server whose start line cannot be read.
std::uint16_t freeUdpPort() {
  auto socket = UdpSocket::bind(Ipv4Endpoint{{127, 0, 0, 1}, 0});
  if (!socket) return 0;
  return (*socket)->localEndpoint().port;
}

// Whether a server on `port` answers a hello within the generous bound, asking again every
// 200 ms while it may still be starting.
bool answersHello(std::uint16_t port, const PacketKey& key = kKey) {
  TestClient client(Ipv4Endpoint{{127, 0, 0, 1}, port});
  const MonoTime limit = monoNow() + kGenerous;
  for (std::uint8_t seed = 1; monoNow() < limit; ++seed) {
    client.send(makeProbePacket(kHelloSize, key, helloHeader(nonceOf(seed), wallMillis())));
    if (auto reply = client.receive(200ms); reply && readProbePacket(*reply, key).ok) return true;
  }
  return false;
}

// A service manager or a shell may start the server with standard streams closed. The server
// serves all the same, no descriptor it opens takes their numbers (the signal pipe above all,
// which would read the start line as a stop request), the streams that are open keep their
// lines, and a failed key reload on a hang-up ends nothing.
TEST(ServerProcess, ServesWithClosedStandardStreams) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantor-probe-server-closed-" + std::to_string(processId()));
  static const struct {
    std::vector<int> closed;
    const char* name;
  } kCases[] = {
      {{0, 1}, "<&- >&-"},         {{0}, "<&-"}, {{1}, ">&-"}, {{1, 2}, ">&- 2>&-"},
      {{0, 1, 2}, "<&- >&- 2>&-"},
  };
  for (const auto& c : kCases) {
    std::ofstream(path, std::ios::trunc) << kKeyText << "\n";
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::uint16_t port = freeUdpPort();
    ASSERT_NE(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    ServerProcess server({"--listen", listen, "--key-file", path.string(), "--log"}, std::nullopt,
                         c.closed);
    ASSERT_TRUE(answersHello(port)) << c.name << ": " << server.err();
    const bool outOpen = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
    if (outOpen) {
      EXPECT_THAT(server.firstLine(),
                  testing::StartsWith("vantor-probe-server listening on udp " + listen))
          << c.name;
    }

    std::ofstream(path, std::ios::trunc) << "short\n";
    server.signal(SIGHUP);
    const std::string kept = "hang-up: the key stays as it was: the key in key file";
    if (outOpen) {
      EXPECT_TRUE(server.waitForOutput(kept)) << c.name << ": " << server.out();
    }
    expectServes(port);
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << c.name << ": " << server.err();
    EXPECT_EQ(server.err(), "") << c.name;
  }
  std::filesystem::remove(path);
}

TEST(ServerProcess, ServesWithKeyFromEnvironmentAndStopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--log"}, "  " + kKeyText + "\n");
    const std::uint16_t port = portOf(server.firstLine());
    ASSERT_NE(port, 0) << server.out();
    expectServes(port);
    EXPECT_EQ(server.stopWith(signal), 0) << "signal " << signal << ": " << server.err();
    EXPECT_THAT(server.out(), HasSubstr(" opened for 127.0.0.1:"));
    EXPECT_THAT(server.out(), testing::Not(HasSubstr(kKeyText)));
    EXPECT_EQ(server.err(), "");
  }
}

// The one test of idle expiry on the system's clock (the unit tests move a manual one): the
// serving loop's own wait for the oldest session's deadline ends it.
TEST(ServerProcess, EndsAnIdleSessionOnTheSystemClock) {
  ServerProcess server({"--listen", "127.0.0.1:0", "--log", "--idle-timeout", "1"},
                       kKeyText + "\n");
  const std::uint16_t port = portOf(server.firstLine());
  ASSERT_NE(port, 0) << server.out();
  const MonoTime opened = monoNow();
  expectServes(port);
  ASSERT_TRUE(server.waitForOutput(" expired\n")) << server.out();
  EXPECT_GE(monoNow() - opened, 1s);
  EXPECT_EQ(server.stopWith(SIGTERM), 0);
}

TEST(ServerProcess, TakesTheKeyFromAFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantor-probe-server-key-" + std::to_string(processId()));
  std::ofstream(path) << kKeyText << "\n";
  ServerProcess server({"--listen=127.0.0.1:0", "--key-file", path.string()}, std::nullopt);
  const std::uint16_t port = portOf(server.firstLine());
  std::filesystem::remove(path);
  ASSERT_NE(port, 0) << server.out();
  expectServes(port);
  EXPECT_EQ(server.stopWith(SIGTERM), 0);
}

// A log that nobody reads fills its pipe; the server goes on answering all the same, and a
// SIGTERM still ends it with status 0 while the pipe stays full.
TEST(ServerProcess, AnUnreadLogNeverHoldsUpServingOrStopping) {
  ServerProcess server(
      {"--listen", "127.0.0.1:0", "--log", "--max-sessions", "3000", "--max-per-address", "3000",
       "--hello-rate", "0"},  // thousands of hellos from one address at once
      kKeyText);
  const std::uint16_t port = portOf(server.firstLine());
  ASSERT_NE(port, 0) << server.out();
  // Each session opened writes a line of about 90 bytes: 2000 of them are more than a pipe
  // holds (64 KiB on Linux) and than the log's queue can take up.
  TestClient client(Ipv4Endpoint{{127, 0, 0, 1}, port});
  const double epoch = wallMillis();
  for (int i = 0; i < 2000; ++i) {
    Nonce nonce = nonceOf(0);
    std::memcpy(nonce.data(), &i, sizeof i);
    ASSERT_NE(client.open(nonce, epoch), SessionId{}) << "hello " << i;
  }
  expectServes(port);
  EXPECT_EQ(server.stopUnread(SIGTERM), 0);
}

// A hang-up reads the key file again: a usable key replaces the old one at once, an unusable
// one leaves the old key in use; both are logged and neither ends the server.
TEST(ServerProcess, HangupReadsTheKeyFileAgain) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantor-probe-server-hup-" + std::to_string(processId()));
  std::ofstream(path) << kKeyText << "\n";
  ServerProcess server({"--listen=127.0.0.1:0", "--key-file", path.string(), "--log"},
                       std::nullopt);
  const std::uint16_t port = portOf(server.firstLine());
  ASSERT_NE(port, 0) << server.out();
  expectServes(port);

  std::ofstream(path, std::ios::trunc) << kOtherKeyText << "\n";
  server.signal(SIGHUP);
  ASSERT_TRUE(
      server.waitForOutput("hang-up: key read again from key file \"" + path.string() + "\"\n"))
      << server.out();
  expectServes(port, kOtherKey);
  TestClient stale(Ipv4Endpoint{{127, 0, 0, 1}, port});
  stale.send(makeProbePacket(kHelloSize, kKey, helloHeader(nonceOf(9), wallMillis())));
  stale.expectNothing("a hello made with the replaced key");

  std::ofstream(path, std::ios::trunc) << "short\n";
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForOutput("hang-up: the key stays as it was: the key in key file \"" +
                                   path.string() + "\" must be 16 to 512 bytes long"))
      << server.out();
  std::filesystem::remove(path);
  expectServes(port, kOtherKey);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  EXPECT_THAT(server.out(), testing::Not(HasSubstr(kOtherKeyText)));
}

// A key file replaced by a FIFO that nobody writes: the hang-up must not wait for a writer,
// or the stop that follows would never be handled. The old key stays, and the log says why.
TEST(ServerProcess, HangupRefusesAKeyFileThatIsNotARegularFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantor-probe-server-fifo-" + std::to_string(processId()));
  std::ofstream(path) << kKeyText << "\n";
  ServerProcess server({"--listen=127.0.0.1:0", "--key-file", path.string(), "--log"},
                       std::nullopt);
  const std::uint16_t port = portOf(server.firstLine());
  ASSERT_NE(port, 0) << server.out();
  expectServes(port);

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  server.signal(SIGHUP);
  EXPECT_TRUE(server.waitForOutput("hang-up: the key stays as it was: cannot open key file \"" +
                                   path.string() + "\": not a regular file\n"))
      << server.out();
  expectServes(port);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  std::filesystem::remove(path);
}

// Key rotation as an operator does it: --generate-key FILE --replace puts a new key in the
// running server's key file at once, a new file with the old one's owner and mode renamed over
// it, and a hang-up puts the new key in use.
TEST(ServerProcess, AReplacedKeyFileIsTakenOnAHangup) {
  namespace fs = std::filesystem;
  const fs::path path =
      fs::temp_directory_path() / ("vantor-probe-server-rotate-" + std::to_string(processId()));
  std::ofstream(path) << kKeyText << "\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ServerProcess server({"--listen=127.0.0.1:0", "--key-file", path.string(), "--log"},
                       std::nullopt);
  const std::uint16_t port = portOf(server.firstLine());
  ASSERT_NE(port, 0) << server.out();
  expectServes(port);

  ServerProcess rotate({"--generate-key", path.string(), "--replace"}, std::nullopt);
  EXPECT_EQ(rotate.waitExit(), 0) << rotate.err();
  EXPECT_EQ(rotate.out(), "vantor-probe-server: replaced the key in \"" + path.string() +
                              "\"; send SIGHUP to a running server to use it\n");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not renamed over";
  std::string newKeyText;
  std::getline(std::ifstream(path), newKeyText);
  ASSERT_EQ(newKeyText.size(), 64u);
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(path.filename().string() + "."))
        << "left behind: " << entry.path();
  }

  const PacketKey newKey(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(newKeyText.data()), newKeyText.size()));
  server.signal(SIGHUP);
  ASSERT_TRUE(
      server.waitForOutput("hang-up: key read again from key file \"" + path.string() + "\"\n"))
      << server.out();
  expectServes(port, newKey);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  fs::remove(path);
}

// A key file that the user the server runs as may not read ends it with status 2 (a restart
// cannot cure it) and a line that says who the server runs as and who owns the file. As root,
// the server runs as the user nobody; otherwise the file is made unreadable.
TEST(ServerProcess, AnUnreadableKeyFileSaysWhoIsWho) {
  namespace fs = std::filesystem;
  const fs::path path =
      fs::temp_directory_path() / ("vantor-probe-server-unreadable-" + std::to_string(processId()));
  std::ofstream(path) << kKeyText << "\n";
  const bool root = ::geteuid() == 0;
  const uid_t runAs = root ? 65534 : ::geteuid();
  fs::permissions(path, root ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);

  std::vector<std::string> argv = {VANTOR_PROBE_SERVER, "--listen", "127.0.0.1:0", "--key-file",
                                   path.string()};
  std::vector<char*> cArgs;
  for (auto& a : argv) cArgs.push_back(a.data());
  cArgs.push_back(nullptr);
  char* noEnvironment[] = {nullptr};
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(99);
    }
    ::execve(cArgs[0], cArgs.data(), noEnvironment);
    ::_exit(98);
  }
  ::close(err[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove(path);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << text;
  EXPECT_THAT(text, StartsWith("vantor-probe-server: cannot open key file \"" + path.string() +
                               "\": Permission denied; this process runs as user "));
  EXPECT_THAT(text, HasSubstr("(uid " + std::to_string(runAs) + "), group "));
  EXPECT_THAT(text, HasSubstr("; the file belongs to user "));
  EXPECT_THAT(text, HasSubstr("(uid " + std::to_string(::geteuid()) + "), group "));
  EXPECT_THAT(text, HasSubstr(std::string(", mode ") + (root ? "0600" : "0000") +
                              ": give the file to that user (chown) or let its group read it "
                              "(chgrp, chmod 640)\n"));
}

TEST(ServerProcess, RefusesToStartWithoutAUsableKeyOrWithBadFlags) {
  static const struct {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string wantErr;
  } kCases[] = {
      {{"--listen", "127.0.0.1:0"},
       std::nullopt,
       "vantor-probe-server: no key: set PROBE_TOKEN or use --key-file PATH\n"},
      {{"--listen", "127.0.0.1:0"},
       "too-short",
       "vantor-probe-server: the key in PROBE_TOKEN must be 16 to 512 bytes long once white "
       "space is trimmed\n"},
      {{"--drop-echo-percent", "lots"},
       kKeyText,
       "vantor-probe-server: invalid value \"lots\" for --drop-echo-percent: expected a whole "
       "number from 0 to 100\nRun vantor-probe-server --help for the options.\n"},
  };
  for (const auto& c : kCases) {
    ServerProcess server(c.args, c.token);
    EXPECT_EQ(server.waitExit(), 2) << c.wantErr;
    EXPECT_EQ(server.err(), c.wantErr);
    EXPECT_EQ(server.out(), "");
  }
}

}  // namespace
}  // namespace vantor
