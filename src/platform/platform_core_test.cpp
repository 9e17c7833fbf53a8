// Signals, contexts, secure wiping and the Unicode text operations.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/context.h"
#include "platform/signal.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/unicode.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithItsError) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());
  EXPECT_EQ(grandchild->err(), "");
  root->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err(), kContextCanceled);
  EXPECT_EQ(grandchild->error().kind, ErrorKind::cancelled);
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  auto root = Context::background();
  auto limited = Context::withTimeout(root, 30ms);
  auto inner = Context::withCancel(limited);
  EXPECT_TRUE(inner->waitUntil(monoNow() + 10s));
  EXPECT_EQ(limited->err(), kContextDeadlineExceeded);
  EXPECT_EQ(inner->err(), kContextDeadlineExceeded);
  EXPECT_TRUE(inner->deadlineExceeded());
  EXPECT_FALSE(root->done());
}

// On a manual clock a deadline passes exactly when the clock reaches it, and not a moment before.
TEST(Context, DeadlineFollowsTheClockItIsHanded) {
  ManualClock clock;
  auto root = Context::background(clock);
  auto outer = Context::withTimeout(root, 5s);
  auto inner = Context::withTimeout(outer, 1h);  // the parent's deadline comes first
  EXPECT_EQ(inner->deadline(), outer->deadline());
  clock.advance(5s - 1ns);
  EXPECT_EQ(inner->end(), ContextEnd::running);
  clock.advance(1ns);
  EXPECT_EQ(outer->end(), ContextEnd::deadlineExceeded);
  EXPECT_EQ(inner->end(), ContextEnd::deadlineExceeded);
  EXPECT_EQ(inner->error().message, kContextDeadlineExceeded);
  EXPECT_EQ(inner->error().kind, ErrorKind::timeout);
  EXPECT_EQ(root->end(), ContextEnd::running);
  EXPECT_EQ(clock.pending(), 0u);

  // A context that goes away takes its timer with it.
  { auto gone = Context::withTimeout(root, 1s); }
  EXPECT_EQ(clock.pending(), 0u);
}

// Timers run in the order of their deadlines (ties in the order they were made); a reset one
// never runs. A wait with a deadline on the clock ends when the clock gets there.
TEST(ManualClock, RunsTimersInDeadlineOrderAndEndsWaits) {
  ManualClock clock;
  const MonoTime t0 = clock.monoNow();
  std::vector<int> ran;
  Timer late = clock.at(t0 + 3s, [&] { ran.push_back(3); });
  Timer first = clock.at(t0 + 1s, [&] { ran.push_back(1); });
  Timer tie = clock.at(t0 + 1s, [&] { ran.push_back(2); });
  Timer never = clock.at(t0 + 2s, [&] { ran.push_back(-1); });
  never.reset();
  clock.advance(10s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  Signal a;
  int got = 0;
  JoiningThread waiter([&] { got = clock.waitAny({&a}, clock.monoNow() + 200ms); });
  clock.awaitPending(1);
  clock.advance(199ms);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(got, -1);
  a.raise();
  EXPECT_EQ(clock.waitAny({&a}, clock.monoNow() + 1h), 0);
}

// The real clock's timers share a thread that comes and goes with them.
TEST(RealClock, TimersRunOnceTheirDeadlinePasses) {
  Clock& clock = realClock();
  Signal ran;
  std::atomic<int> calls{0};
  const MonoTime due = clock.monoNow() + 20ms;
  MonoTime ranAt{};
  Timer timer = clock.at(due, [&] {
    ranAt = MonoClock::now();
    ++calls;
    ran.raise();
  });
  Timer cancelled = clock.at(due, [&] { calls += 100; });
  cancelled.reset();
  ASSERT_TRUE(ran.waitUntil(monoNow() + 60s));
  EXPECT_GE(ranAt, due);
  timer.reset();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
  auto root = Context::background();
  root->cancel();
  EXPECT_TRUE(Context::withCancel(root)->done());
  EXPECT_TRUE(Context::withTimeout(Context::background(), -1s)->deadlineExceeded());
}

TEST(Context, OwnCancelDoesNotReachParent) {
  auto root = Context::background();
  auto child = Context::withTimeout(root, 1h);
  child->cancel();
  child->cancel();
  EXPECT_EQ(child->err(), kContextCanceled);
  EXPECT_FALSE(root->done());
}

TEST(Signal, WaitAnyWakesOnFirstRaisedOrDeadline) {
  Signal a, b;
  EXPECT_EQ(waitAny({&a, &b}, monoNow() + 20ms), -1);
  JoiningThread raiser([&] {
    std::this_thread::sleep_for(20ms);
    b.raise();
  });
  EXPECT_EQ(waitAny({&a, &b}, std::nullopt), 1);
  a.raise();
  EXPECT_EQ(waitAny({&a, &b}, monoNow()), 0);
}

TEST(Signal, SubscriptionRunsOnceAndNotAfterReset) {
  Signal s;
  std::atomic<int> calls{0};
  auto kept = s.subscribe([&] { ++calls; });
  auto dropped = s.subscribe([&] { calls += 100; });
  dropped.reset();
  s.raise();
  s.raise();
  EXPECT_EQ(calls.load(), 1);
  auto late = s.subscribe([&] { ++calls; });  // already raised: runs at once
  EXPECT_EQ(calls.load(), 2);
}

// The owner waits for its thread wherever it lets go of it: in join(), when a move assignment
// replaces it, and in the destructor; a moved-from object owns nothing.
TEST(JoiningThread, JoinsBeforeReleasingItsThread) {
  Signal release;
  std::atomic<bool> firstDone{false}, secondDone{false}, lastDone{false};
  {
    JoiningThread first([&] {
      release.wait();
      firstDone = true;
    });
    JoiningThread moved(std::move(first));
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(moved.joinable());
    release.raise();
    moved = JoiningThread([&](std::atomic<bool>& done) { done = true; }, std::ref(secondDone));
    EXPECT_TRUE(firstDone);
    moved.join();
    EXPECT_TRUE(secondDone);
    EXPECT_FALSE(moved.joinable());
    moved.join();  // nothing left to join
    JoiningThread last([&] { lastDone = true; });
  }
  EXPECT_TRUE(lastDone);
}

TEST(Wipe, SecretBytesZeroedInPlace) {
  const char key[] = "0123456789abcdef";
  SecretBytes secret(key, 16);
  secret.wipe();
  ASSERT_EQ(secret.size(), 16u);
  for (std::size_t i = 0; i < secret.size(); ++i) EXPECT_EQ(secret.data()[i], 0) << i;
}

TEST(Unicode, DecodeCountsEachInvalidByteOnce) {
  static const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"abc", "abc"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},            // U+4E2D
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // truncated: two bytes, two U+FFFD
      {"\xED\xA0\x80", std::string(3, '\0')},      // surrogate: three replacements
      {"\xC0\xAF", std::string(2, '\0')},          // overlong
      {"\xF4\x90\x80\x80", std::string(4, '\0')},  // above U+10FFFF
      {"a\xFFz", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : kCases) {
    std::string want = c.want;
    if (!want.empty() && want[0] == '\0') {
      want.clear();
      for (std::size_t i = 0; i < c.want.size(); ++i) want += "\xEF\xBF\xBD";
    }
    EXPECT_EQ(toValidUtf8(c.in), want) << c.in;
  }
}

TEST(Unicode, TrimSpaceCoversUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fkey \xC2\xA0"), "key");
  EXPECT_EQ(trimSpace("\xE3\x80\x80key\xE3\x80\x80"), "key");       // U+3000
  EXPECT_EQ(trimSpace("\xE2\x80\xA8 k e y\xE2\x81\x9F"), "k e y");  // U+2028, U+205F
  EXPECT_EQ(trimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(trimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // U+200B is not white space
  EXPECT_EQ(trimSpace("  "), "");
}

TEST(Unicode, LowerAndFold) {
  EXPECT_EQ(toLower("Server IS Busy"), "server is busy");
  EXPECT_EQ(toLower("\xC4\xB0"), "i");  // U+0130
  EXPECT_TRUE(equalFold("probe_token", "PROBE_TOKEN"));
  EXPECT_TRUE(
      equalFold("PROBE_TO\xE2\x84\xAA"
                "EN",
                "probe_token"));  // Kelvin sign
  EXPECT_FALSE(equalFold("PROBE_TOKENS", "PROBE_TOKEN"));
  EXPECT_FALSE(equalFold("PROBE_T\xC3\x96KEN", "PROBE_TOKEN"));
  EXPECT_EQ(countRunes("\xE4\xB8\xAD\xFF"
                       "a"),
            3u);
}

}  // namespace
}  // namespace vantor
