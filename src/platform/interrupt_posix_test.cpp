// Interrupt and termination signals cancelling a context, and the handling after a stop.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/interrupt.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

TEST(InterruptNotification, FirstSignalCancelsAndLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto ctx = Context::withCancel(Context::background());
    {
      InterruptNotification notification(ctx);
      ASSERT_TRUE(notification.active());
      EXPECT_FALSE(ctx->done());
      ASSERT_EQ(std::raise(sig), 0);
      ASSERT_TRUE(ctx->waitUntil(monoNow() + 30s)) << "signal " << sig;
      EXPECT_EQ(ctx->err(), kContextCanceled);
      // Still alive after these: the process is not ended while the notification lives.
      ASSERT_EQ(std::raise(SIGINT), 0);
      ASSERT_EQ(std::raise(SIGTERM), 0);
      ASSERT_EQ(std::raise(SIGHUP), 0);
    }
  }
}

// With a hang-up handler, each hang-up runs it and none cancels; the other signals still do.
TEST(InterruptNotification, HangupRunsItsHandlerInsteadOfCancelling) {
  auto ctx = Context::withCancel(Context::background());
  auto hangups = Context::withCancel(Context::background());
  std::atomic<int> count{0};
  InterruptNotification notification(ctx, [&] {
    if (++count == 2) hangups->cancel();
  });
  ASSERT_TRUE(notification.active());
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_TRUE(hangups->waitUntil(monoNow() + 30s));
  EXPECT_FALSE(ctx->done());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(ctx->waitUntil(monoNow() + 30s));
  EXPECT_EQ(count.load(), 2);
}

// A signal passed on just before a stop must not cancel the context of the next notification.
TEST(InterruptNotification, NextNotificationStartsClean) {
  auto first = Context::withCancel(Context::background());
  {
    InterruptNotification notification(first);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(std::raise(SIGINT), 0);
  }
  auto second = Context::withCancel(Context::background());
  { InterruptNotification notification(second); }
  EXPECT_FALSE(second->done());
}

bool blocksInThisThread(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Kept from the maker's thread and the threads it starts, a signal sent to the process still
// cancels, through the listener; the maker's mask is its own again once the notification ends.
TEST(InterruptNotification, SignalsKeptFromWorkingThreadsStillCancel) {
  ASSERT_FALSE(blocksInThisThread(SIGTERM));
  auto ctx = Context::withCancel(Context::background());
  {
    InterruptNotification notification(ctx);
    ASSERT_TRUE(notification.active());
    notification.keepFromThisThread();
    EXPECT_TRUE(blocksInThisThread(SIGINT));
    std::atomic<bool> workerBlocks{false};
    std::thread([&] { workerBlocks = blocksInThisThread(SIGTERM); }).join();
    EXPECT_TRUE(workerBlocks.load());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(ctx->waitUntil(monoNow() + 30s));
  }
  EXPECT_FALSE(blocksInThisThread(SIGTERM));
  EXPECT_FALSE(blocksInThisThread(SIGHUP));
}

TEST(InterruptNotificationDeathTest, DefaultHandlingIsBackAfterStop) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          auto ctx = Context::withCancel(Context::background());
          { InterruptNotification notification(ctx); }
          std::raise(sig);
          std::_Exit(0);
        },
        testing::KilledBySignal(sig), "")
        << "signal " << sig;
  }
}

}  // namespace
}  // namespace vantor
