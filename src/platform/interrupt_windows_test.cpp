// Console control events as cancellation on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/interrupt.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// One notification after another: each is active while it lives, and its end cancels nothing.
TEST(WindowsInterrupt, NotificationsComeAndGoWithoutCancelling) {
  for (int i = 0; i < 3; ++i) {
    auto ctx = Context::withCancel(Context::background());
    {
      InterruptNotification notification(ctx);
      EXPECT_TRUE(notification.active());
    }
    EXPECT_FALSE(ctx->done());
  }
}

// Ctrl+C and Ctrl+Break cancel the context instead of ending the process.
TEST(WindowsInterrupt, CtrlCAndCtrlBreakCancel) {
  if (!::AllocConsole()) {
    GTEST_SKIP() << "no console can be made here (a headless Wine has none), so no console "
                    "event can be raised: error "
                 << ::GetLastError();
  }
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    auto ctx = Context::withCancel(Context::background());
    InterruptNotification notification(ctx);
    ASSERT_TRUE(notification.active());
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(event, 0));
    EXPECT_TRUE(ctx->waitUntil(monoNow() + 20s)) << event;
    EXPECT_EQ(ctx->err(), kContextCanceled);
  }
  ::FreeConsole();
}

}  // namespace
}  // namespace vantor
