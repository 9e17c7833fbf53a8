// Child processes on POSIX systems: posix_spawn (or fork and exec), two pipes, two copiers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <optional>

#include "platform/posix_features.h"
#include "platform/process.h"
#include "platform/process_wait.h"
#include "platform/thread.h"

extern char** environ;

// How the child is made so that it inherits no descriptor but its three standard streams:
// macOS spawns it and closes everything not named by an action; the other systems fork and
// close the rest themselves before exec. Linux forks so that it can also tie the child's life
// to this process (a parent-death signal, which posix_spawn cannot set).
#if !defined(VANTOR_HAS_SPAWN_CLOEXEC_DEFAULT)
#define VANTOR_SPAWN_WITH_FORK 1
#endif

#if defined(VANTOR_HAS_PARENT_DEATH_SIGNAL)
#include <sys/prctl.h>
#endif

namespace vantor {
namespace {

constexpr std::size_t kChunkBytes = 32 * 1024;

std::string systemText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Marks `fd` close-on-exec and moves it above the three standard descriptors, so that the
// child's dup2 actions can never overwrite one pipe end with another.
Status prepareFd(int& fd) {
  if (fd <= 2) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error(systemText(errno));
    ::close(fd);
    fd = moved;
    return Status();
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return Error(systemText(errno));
  return Status();
}

struct Pipe {
  int read = -1;
  int write = -1;

  Status open() {
    int fds[2];
#if defined(VANTOR_HAS_PIPE2)
    if (::pipe2(fds, O_CLOEXEC) < 0) return Error(systemText(errno));
#else
    if (::pipe(fds) < 0) return Error(systemText(errno));
#endif
    read = fds[0];
    write = fds[1];
    if (auto err = prepareFd(read); !err.ok()) return err;
    return prepareFd(write);
  }
  void close() {
    closeFd(read);
    closeFd(write);
  }
  ~Pipe() { close(); }
};

// The argument or environment texts as the NULL-terminated array exec wants.
std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The spawned child's process id, or the errno that kept it from running.
struct Spawned {
  pid_t pid = -1;
  int err = 0;
};

#if !defined(VANTOR_SPAWN_WITH_FORK)

Spawned spawnChild(const char* path, char* const* argv, char* const* envp, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions)) return {-1, e};
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return {-1, e};
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(VANTOR_HAS_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  int e = posix_spawnattr_setflags(&attr, flags);
  if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, path, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return {-1, e};
  return {pid, 0};
}

#else

// Closes every descriptor from 3 up, except `keep`: in one call where the system offers it.
// Async-signal-safe.
void closeDescriptorsAbove2(int keep, int maxFd) {
#if defined(VANTOR_HAS_CLOSE_RANGE)
  bool closed = true;
  if (keep > 3) closed = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
  if (closed) closed = ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
  if (closed) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Between fork and exec only async-signal-safe calls are made: everything the child needs is
// computed before the fork.
Spawned spawnChild(const char* path, char* const* argv, char* const* envp, int outFd, int errFd) {
  Pipe report;  // carries exec's errno back; closed by a successful exec
  if (auto err = report.open(); !err.ok()) return {-1, EMFILE};
  int maxFd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  const int reportFd = report.write;
  [[maybe_unused]] const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Blocked across fork so that no handler of ours runs in the child before the defaults are set.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
#if defined(VANTOR_HAS_PARENT_DEATH_SIGNAL)
    // The child is killed when the thread that forked it ends, which runProcess outlives only
    // when this process dies (killed or crashed) before it has reaped the child. A parent that
    // died before the request took effect would never send it: then the child ends here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
#endif
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    const int nullFd = ::open("/dev/null", O_RDONLY);
    bool ok =
        nullFd >= 0 && ::dup2(nullFd, 0) == 0 && ::dup2(outFd, 1) == 1 && ::dup2(errFd, 2) == 2;
    if (ok) {
      closeDescriptorsAbove2(reportFd, maxFd);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path, argv, envp);
    }
    const int e = errno;
    ssize_t ignored = ::write(reportFd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {-1, forkErr};
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
  closeFd(report.write);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report.read, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, childErr};
  }
  return {pid, 0};
}

#endif

// Drains `fd` into `sink` until the end of the stream, a sink or pipe error, or `stopFd`
// becoming readable. Closes `fd` when it stops, so a child that keeps writing gets EPIPE.
void copyStream(int fd, int stopFd, const OutputSink& sink, RunState& state) {
  Status err;
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error("poll: " + systemText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = Error("read: " + systemText(errno));
      break;
    }
    err = passToSink(sink, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!err.ok()) break;
  }
  ::close(fd);
  copierStopped(state, std::move(err));
}

// Whether a report of waitid is the end of the child, not a stop or a continuation: some
// systems (Darwin) report those too although only WEXITED was asked for.
bool reportsAnEnd(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

// Blocks until the child has ended, without reaping it. A stopped child is looked at again every
// 50 ms, since a system that reports the stop reports it again at once.
void awaitExit(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return;  // no such child: nothing to wait for
    }
    if (reportsAnEnd(info)) return;
    ::usleep(50'000);
  }
}

// Whether the child has ended, without waiting and without reaping it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == pid && reportsAnEnd(info);
}

// The child itself is signalled too, in case it has left its group; neither id can be reused
// while the child is unreaped.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

Status runProcess(const ContextPtr& context, const ProcessSpec& spec, bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  if (context->done()) return context->error();
  if (auto bad = checkSpecTexts(spec); !bad.ok()) return bad;
  std::vector<std::string> argvTexts;
  argvTexts.reserve(spec.arguments.size() + 1);
  argvTexts.push_back(spec.program);
  argvTexts.insert(argvTexts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv = cStrings(argvTexts);
  std::vector<char*> envp = cStrings(spec.environment);

  Pipe out;
  Pipe err;
  Pipe stop;  // closing its write end tells the copiers to stop
  for (Pipe* p : {&out, &err, &stop}) {
    if (auto e = p->open(); !e.ok()) return e;
  }

  const Spawned child =
      spawnChild(spec.program.c_str(), argv.data(), envp.data(), out.write, err.write);
  closeFd(out.write);
  closeFd(err.write);
  if (child.pid < 0) return Error(systemText(child.err), ErrorKind::startFailed);
  const pid_t pid = child.pid;

  RunState state;
  JoiningThread outCopier(copyStream, out.read, stop.read, std::cref(spec.stdoutSink),
                          std::ref(state));
  JoiningThread errCopier(copyStream, err.read, stop.read, std::cref(spec.stderrSink),
                          std::ref(state));
  out.read = -1;  // owned and closed by the copiers now
  err.read = -1;
  // The child is only watched here, not reaped, so that its process group id cannot be reused
  // before the last kill below.
  JoiningThread exitWatcher([pid, &state] {
    awaitExit(pid);
    childExited(state);
  });

  const ChildWait waited = awaitChildAndOutput(
      state, context, spec.waitGrace, [pid] { return hasEnded(pid); }, [pid] { killGroup(pid); },
      [pid, &stop](bool exited) {
        if (!exited) killGroup(pid);
        closeFd(stop.write);
      },
      spec.interruptGrace, [pid] { return ::kill(-pid, SIGINT) == 0; });
  // Whatever the child left behind in its group (a grandchild holding no output, or one that
  // the grace cut off) goes with it.
  killGroup(pid);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const int waitErr = errno;
  exitWatcher.join();
  outCopier.join();
  errCopier.join();

  if (stopped != nullptr) *stopped = waited.stopped;
  if (reaped < 0) return Error("wait: " + systemText(waitErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(statusText(status));
  return outputOutcome(state, waited.graceExpired);
}

}  // namespace vantor
