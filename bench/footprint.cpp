// Runs one command and reports what that process alone cost: CPU time and peak resident memory,
// read at the moment it exits, without the costs of its own children.
//
//   footprint OUT_FILE COMMAND [ARGS...]
//
// The command is traced (ptrace) only to be stopped once, on its way out, while its memory
// map still exists: at that moment /proc/PID/stat holds its own user and system time (its
// children's sit in separate fields) and /proc/PID/status its high-water resident size.
// Signals it receives are passed on unchanged. OUT_FILE receives one line of key=value pairs;
// the exit status is the command's. Linux only: a measuring instrument for scripts/bench.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double monoSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Usage {
  double userSeconds = -1, systemSeconds = -1, childUserSeconds = -1, childSystemSeconds = -1;
  long peakKiB = -1;
};

Usage readUsage(pid_t pid) {
  Usage u;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Fields 14 to 17 of the file (utime, stime, cutime, cstime) are 11 to 14 after field 2.
    if (fields.size() > 14) {
      u.userSeconds = std::stod(fields[11]) / tick;
      u.systemSeconds = std::stod(fields[12]) / tick;
      u.childUserSeconds = std::stod(fields[13]) / tick;
      u.childSystemSeconds = std::stod(fields[14]) / tick;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) u.peakKiB = std::stol(line.substr(6));
  }
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: footprint OUT_FILE COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  const double started = monoSeconds();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("footprint: fork");
    return 1;
  }
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[2], argv + 2);
    std::perror("footprint: exec");
    _exit(127);
  }
  Usage usage;
  double ended = 0;
  int status = 0;
  bool optionsSet = false;
  for (;;) {
    if (waitpid(pid, &status, 0) < 0) {
      std::perror("footprint: waitpid");
      return 1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (!optionsSet && WSTOPSIG(status) == SIGTRAP) {
      // The stop after exec: from here on, only the exit is of interest.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      optionsSet = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      ended = monoSeconds();
      usage = readUsage(pid);
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (ended == 0) ended = monoSeconds();
  if (FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out,
                 "wall_s=%.3f user_s=%.3f system_s=%.3f children_user_s=%.3f "
                 "children_system_s=%.3f peak_rss_kib=%ld\n",
                 ended - started, usage.userSeconds, usage.systemSeconds, usage.childUserSeconds,
                 usage.childSystemSeconds, usage.peakKiB);
    std::fclose(out);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
