// JoiningThread: a thread that its owner always joins, never detaches; and a raise of the calling
// thread's priority for threads that take time stamps.
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

namespace vantor {

// Runs a callable on a new thread, as std::thread does (the arguments are copied or moved into
// the thread; std::ref passes a reference), and joins it in join(), in the destructor and before
// a move assignment replaces it, so no thread outlives its owner. Movable, not copyable. There
// is no stop request: a thread that must end early watches a Context or a Signal its owner
// raises. join() is not thread-safe against itself, as with std::thread.
class JoiningThread {
 public:
  JoiningThread() noexcept = default;

  template <class F, class... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, JoiningThread>) explicit JoiningThread(
      F&& f, Args&&... args)
      : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}

  JoiningThread(JoiningThread&& other) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  ~JoiningThread() { join(); }

  // True while a thread is started and not yet joined.
  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }

  // Waits for the thread to end; does nothing when there is none. Must not be called from the
  // thread itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Asks the system to run the calling thread ahead of threads of normal priority, for a thread
// that runs for microseconds at a time and whose delays would be measured as network delay
// (the probe session's receive loop and senders where the system stamps no arrivals). Best
// effort: where the system refuses or there is nothing to ask, the thread runs as before.
void raiseThreadPriority();

}  // namespace vantor
