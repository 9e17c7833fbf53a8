// The wait for a child and its output when the context ends: a child that has ended by then is
// left to its own outcome, one still running is stopped.
#include "platform/process_wait.h"

#include <gtest/gtest.h>

#include "platform/timer.h"

namespace vantor {
namespace {

// The context's end comes to light before the child's exit does, as when this process resumes
// after a pause past a deadline: a child that has ended all the same is not killed and not
// counted as stopped; a child still running is killed.
TEST(AwaitChildAndOutput, TheContextsEndStopsOnlyAChildThatIsStillRunning) {
  for (const bool ended : {true, false}) {
    ManualClock clock;
    auto context = Context::withCancel(Context::background(clock));
    context->cancel();
    RunState state;
    {
      MutexLock lock(state.mu);
      state.contextDone = true;
      state.copiersRunning = 0;
    }
    int kills = 0;
    const ChildWait waited = awaitChildAndOutput(
        state, context, std::chrono::milliseconds(400), [ended] { return ended; },
        [&] {
          ++kills;
          childExited(state);
        },
        [](bool) {});
    EXPECT_EQ(waited.stopped, !ended) << "ended " << ended;
    EXPECT_EQ(kills, ended ? 0 : 1) << "ended " << ended;
    EXPECT_FALSE(waited.graceExpired) << "ended " << ended;
  }
}

}  // namespace
}  // namespace vantor
