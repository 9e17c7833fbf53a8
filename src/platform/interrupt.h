// Turning the interrupt and termination signals into the cancellation of a context.
#pragma once

#include <functional>
#include <memory>

#include "platform/context.h"

namespace vantor {

// While it lives, the first interrupt (Ctrl+C, signal 2), termination request (signal 15) or
// hang-up (signal 1, where the system has it) that the process receives cancels the context it
// was made with; later ones are absorbed and do not end the process. Given `onHangup`, a
// hang-up calls it on the listener thread instead, once per hang-up received, and never
// cancels; it must not destroy the notification. The signal handler itself only passes the signal
// on; a listener thread cancels the context. Destroying it stops the notification: the handling
// that was in force before it was made (the default handling, in a program that set none) is back
// and the listener has ended by the time the destructor returns. At most one notification may live
// in the process at a time. Should the operating system refuse the resources it needs, it stays
// inactive and the signals keep their previous handling.
class InterruptNotification {
 public:
  explicit InterruptNotification(ContextPtr ctx, std::function<void()> onHangup = {});
  ~InterruptNotification();
  InterruptNotification(const InterruptNotification&) = delete;
  InterruptNotification& operator=(const InterruptNotification&) = delete;

  // True when the signals are being turned into cancellation.
  bool active() const { return impl_ != nullptr; }

  // Keeps the signals from the calling thread, and from the threads it starts from then on,
  // until the notification ends: they then reach the listener alone and never the system call
  // that a working thread waits in (a runtime such as ThreadSanitizer's holds a signal back
  // until that call returns). Call it on the thread that made the notification, before it
  // starts the others; the destructor gives that thread its mask back. Does nothing while the
  // notification is inactive (the signals must then keep reaching the process), nor where
  // console events come on a thread of their own (Windows).
  void keepFromThisThread();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
