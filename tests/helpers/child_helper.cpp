// A child program for tests: runs a list of actions that make it behave like a well-behaved,
// broken or hostile program (print, fail, hang, flood, crash, leave a grandchild) and reports
// what it inherited.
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
//   --signal N         kill itself with signal N
//   --grandchild       start a copy of itself that holds both output streams open and hangs;
//                      its process id is written to standard error as "grandchild PID\n"
//   --notify PATH      open the FIFO PATH for writing and close it again, waking its reader
//   --report           write one JSON object to standard output: "args" (every argument after
//                      the program name), "env" (every environment entry), "fds" (the open
//                      descriptors), "stdin" ("null-device" when standard input is the null
//                      device, else "other") and an "end" object, so the output reads as a
//                      successful report
// Without actions the helper exits with status 0. A bad action exits with status 99.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kActionsVariable = "VANTOR_HELPER_ACTIONS";

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(98);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeAll(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

void flood(int fd, long long count, char fill) {
  const std::string block(64 * 1024, fill);
  while (count > 0) {
    const size_t n =
        count < static_cast<long long>(block.size()) ? static_cast<size_t>(count) : block.size();
    writeAll(fd, block.data(), n);
    count -= static_cast<long long>(n);
  }
}

[[noreturn]] void hang() {
  for (;;) ::pause();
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
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  rlimit lim{};
  long maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<long>(lim.rlim_cur);
  }
  if (maxFd > 65536) maxFd = 65536;
  std::string fds = "[";
  for (int fd = 0; fd < maxFd; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds += (fds.size() > 1 ? "," : "") + std::to_string(fd);
  }
  fds += "]";
  struct stat in {};
  struct stat null {};
  const bool isNull = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                      S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  return "{\"args\":" + jsonList(args) + ",\"env\":" + jsonList(env) + ",\"fds\":" + fds +
         ",\"stdin\":\"" + (isNull ? "null-device" : "other") + "\",\"end\":{\"helper\":true}}\n";
}

void startGrandchild(const char* self) {
  char hangFlag[] = "--hang";
  std::string path = self;
  char* argv[] = {path.data(), hangFlag, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) std::_Exit(97);
  writeAll(2, "grandchild " + std::to_string(pid) + "\n");
}

long long number(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') std::_Exit(99);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> actions = args;
  if (actions.empty() || actions[0].rfind("--", 0) != 0) {
    actions.clear();
    if (const char* list = std::getenv(kActionsVariable); list != nullptr && *list != '\0') {
      std::string item;
      for (const char* p = list;; ++p) {
        if (*p == '\x1f' || *p == '\0') {
          actions.push_back(item);
          item.clear();
          if (*p == '\0') break;
        } else {
          item += *p;
        }
      }
    }
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string& a = actions[i];
    const bool hasValue = i + 1 < actions.size();
    if (a == "--hang") hang();
    if (a == "--grandchild") {
      startGrandchild(argv[0]);
      continue;
    }
    if (a == "--report") {
      writeAll(1, report(args));
      continue;
    }
    if (!hasValue) return 99;
    const std::string& value = actions[++i];
    if (a == "--out") {
      writeAll(1, value);
    } else if (a == "--err") {
      writeAll(2, value);
    } else if (a == "--out-file") {
      std::ifstream file(value, std::ios::binary);
      if (!file) return 99;
      const std::string content((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
      writeAll(1, content);
    } else if (a == "--flood") {
      flood(1, number(value), 'x');
    } else if (a == "--flood-err") {
      flood(2, number(value), 'y');
    } else if (a == "--exit") {
      return static_cast<int>(number(value));
    } else if (a == "--signal") {
      ::kill(::getpid(), static_cast<int>(number(value)));
      hang();
    } else if (a == "--notify") {
      const int fd = ::open(value.c_str(), O_WRONLY);
      if (fd < 0) return 99;
      ::close(fd);
    } else {
      return 99;
    }
  }
  return 0;
}
