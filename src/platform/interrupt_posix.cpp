// Interrupt and termination signals as context cancellation on POSIX, through a self-pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <functional>
#include <utility>

#include "platform/interrupt.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vantor {
namespace {

// A hang-up (the terminal closed, an ssh session dropped) is a termination request too.
constexpr std::array<int, 3> kNotifiedSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kStopByte = 0;

// The self-pipe is made once and never closed: a handler that is still running on another
// thread while a notification stops can then never write into a descriptor number that has
// been reused for something else.
volatile std::sig_atomic_t gPipeWrite = -1;
int gPipeRead = -1;

Mutex gActiveMu;
bool gActive GUARDED_BY(gActiveMu) = false;

bool setFlags(int fd) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int statusFlags = ::fcntl(fd, F_GETFL);
  return fdFlags >= 0 && statusFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) == 0;
}

bool makeSelfPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  if (!setFlags(fds[0]) || !setFlags(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  gPipeRead = fds[0];
  gPipeWrite = fds[1];
  return true;
}

bool selfPipeReady() {
  static const bool ready = makeSelfPipe();
  return ready;
}

extern "C" void passSignalOn(int signo) {
  const int savedErrno = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe already holds a pending signal, so a dropped byte loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(gPipeWrite, &b, 1);
  errno = savedErrno;
}

void drainSelfPipe() {
  unsigned char buf[64];
  while (::read(gPipeRead, buf, sizeof buf) > 0) {
  }
}

void writeStopByte() {
  for (;;) {
    const ssize_t n = ::write(gPipeWrite, &kStopByte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Only a flood of signals fills the pipe; the listener empties it.
      pollfd writable{gPipeWrite, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    return;
  }
}

sigset_t notifiedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kNotifiedSignals) sigaddset(&set, sig);
  return set;
}

void listen(const ContextPtr& ctx, const std::function<void()>& onHangup) {
  // The listener takes the signals even when the thread that started it keeps them out.
  const sigset_t notified = notifiedSet();
  ::pthread_sigmask(SIG_UNBLOCK, &notified, nullptr);
  for (;;) {
    pollfd readable{gPipeRead, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return;
    unsigned char buf[64];
    ssize_t n;
    while ((n = ::read(gPipeRead, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kStopByte) return;
        if (buf[i] == SIGHUP && onHangup) {
          onHangup();
          continue;
        }
        ctx->cancel();  // only the first call has an effect; the rest are absorbed
      }
    }
  }
}

}  // namespace

struct InterruptNotification::Impl {
  std::array<struct sigaction, kNotifiedSignals.size()> previous{};
  JoiningThread listener;
  bool maskChanged = false;  // keepFromThisThread blocked the signals in the maker's thread
  sigset_t previousMask{};
};

InterruptNotification::InterruptNotification(ContextPtr ctx, std::function<void()> onHangup) {
  if (!selfPipeReady()) return;
  {
    MutexLock lock(gActiveMu);
    assert(!gActive && "only one interrupt notification may live at a time");
    if (gActive) return;
    gActive = true;
  }
  auto impl = std::make_unique<Impl>();
  // Bytes left by a handler that ran while the previous notification stopped must not cancel
  // this context.
  drainSelfPipe();
  impl->listener = JoiningThread(
      [ctx = std::move(ctx), onHangup = std::move(onHangup)] { listen(ctx, onHangup); });

  struct sigaction handler {};
  handler.sa_handler = passSignalOn;
  handler.sa_flags = SA_RESTART;
  handler.sa_mask = notifiedSet();
  for (std::size_t i = 0; i < kNotifiedSignals.size(); ++i) {
    ::sigaction(kNotifiedSignals[i], &handler, &impl->previous[i]);
  }
  impl_ = std::move(impl);
}

void InterruptNotification::keepFromThisThread() {
  if (!impl_ || impl_->maskChanged) return;
  const sigset_t notified = notifiedSet();
  if (::pthread_sigmask(SIG_BLOCK, &notified, &impl_->previousMask) == 0) {
    impl_->maskChanged = true;
  }
}

InterruptNotification::~InterruptNotification() {
  if (!impl_) return;
  // Back to the caller's own mask while our handler is still in place: a signal that waited
  // for it is passed on, not handled by the default action.
  if (impl_->maskChanged) ::pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
  for (std::size_t i = 0; i < kNotifiedSignals.size(); ++i) {
    ::sigaction(kNotifiedSignals[i], &impl_->previous[i], nullptr);
  }
  writeStopByte();
  impl_->listener.join();
  MutexLock lock(gActiveMu);
  gActive = false;
}

}  // namespace vantor
