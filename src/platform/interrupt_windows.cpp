// Console control events as context cancellation on Windows: Ctrl+C and Ctrl+Break are the
// interrupt; closing the console, logging off and shutting down are the termination request.
#include <windows.h>

#include <cassert>

#include "platform/interrupt.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vantor {
namespace {

// Made once and never closed: a handler that the system is still running on one of its threads
// while a notification stops can then never set an event that has been closed.
HANDLE gSignalled = nullptr;  // auto-reset: one control event has arrived

Mutex gActiveMu;
bool gActive GUARDED_BY(gActiveMu) = false;

bool eventsReady() {
  static const bool ready = [] {
    gSignalled = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return gSignalled != nullptr;
  }();
  return ready;
}

// Runs on a thread of the system's. It only passes the event on. For the termination events the
// system ends the process as soon as the handler returns, so the handler keeps it alive while
// the run winds down and saves its report; the system's own time limit still applies.
BOOL WINAPI passEventOn(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(gSignalled);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(gSignalled);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptNotification::Impl {
  HANDLE stop = nullptr;  // set by the destructor: the listener ends
  JoiningThread listener;

  ~Impl() {
    if (stop != nullptr) ::CloseHandle(stop);
  }
};

// The console has no hang-up: closing it is a termination request.
InterruptNotification::InterruptNotification(ContextPtr ctx, std::function<void()>) {
  if (!eventsReady()) return;
  {
    MutexLock lock(gActiveMu);
    assert(!gActive && "only one interrupt notification may live at a time");
    if (gActive) return;
    gActive = true;
  }
  auto impl = std::make_unique<Impl>();
  impl->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An event left by a handler that ran while the previous notification stopped must not
  // cancel this context.
  ::ResetEvent(gSignalled);
  if (impl->stop == nullptr || !::SetConsoleCtrlHandler(passEventOn, TRUE)) {
    MutexLock lock(gActiveMu);
    gActive = false;
    return;
  }
  impl->listener = JoiningThread([ctx = std::move(ctx), stop = impl->stop] {
    HANDLE handles[2] = {stop, gSignalled};
    for (;;) {
      const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      ctx->cancel();  // only the first call has an effect; the rest are absorbed
    }
  });
  impl_ = std::move(impl);
}

// Console control events come on a thread of the system's, never into a waiting thread.
void InterruptNotification::keepFromThisThread() {}

InterruptNotification::~InterruptNotification() {
  if (!impl_) return;
  ::SetConsoleCtrlHandler(passEventOn, FALSE);
  ::SetEvent(impl_->stop);
  impl_->listener.join();
  MutexLock lock(gActiveMu);
  gActive = false;
}

}  // namespace vantor
