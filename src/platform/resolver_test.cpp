// Abandonable IPv4 lookups: answers, cancellation, deadlines, late answers and the system resolver.
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/thread.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Raises `released` when the last holder of the lookup's state lets go of it.
struct ReleaseMark {
  Signal* released;
  ~ReleaseMark() { released->raise(); }
};

// A stub lookup stands in for the resolver, so both the value and the error kind are checked
// without a network.
TEST(LookupIPv4, PassesTheAnswerOn) {
  const IPv4Lookup lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "two.example") return std::vector<std::string>{"192.0.2.1", "192.0.2.2"};
    return Error("no such host", ErrorKind::notFound);
  };
  auto two = lookupIPv4(Context::background(), "two.example", lookup);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  auto none = lookupIPv4(Context::background(), "none.example", lookup);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::notFound);
}

// The caller leaves when its context ends; the worker's late answer is dropped and everything
// it held is freed once it returns.
TEST(LookupIPv4, ReturnsWhenContextEndsAndDropsTheLateAnswer) {
  static const struct {
    const char* name;
    bool cancel;  // else a deadline ends the context
    ErrorKind want;
  } kCases[] = {
      {"cancelled", true, ErrorKind::cancelled},
      {"deadline", false, ErrorKind::timeout},
  };
  for (const auto& c : kCases) {
    // Declared outside the inner block because the worker still uses them after the caller's
    // objects are gone.
    Signal started, release, released;
    {
      std::shared_ptr<ReleaseMark> mark(new ReleaseMark{&released});
      // The lambda shares ownership of the mark, so each copy of the lookup, the worker's
      // included, keeps `released` from being raised.
      const IPv4Lookup hanging = [&started, &release, mark](const std::string&) {
        started.raise();
        release.wait();
        return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.9"});
      };
      // Drops the test's own share; from here only copies of the lookup hold the mark.
      mark.reset();
      auto ctx = c.cancel ? Context::withCancel(Context::background())
                          : Context::withTimeout(Context::background(), 50ms);
      // Cancelling waits until the lookup is running, so the cancelled case covers a caller that
      // leaves in mid-lookup, not one whose context had already ended.
      JoiningThread canceller([&] {
        started.wait();
        if (c.cancel) ctx->cancel();
      });
      auto got = lookupIPv4(ctx, "slow.example", hanging);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().kind, c.want) << c.name;
    }
    // The block's copies of the lookup are destroyed by now, so only the worker, stuck in
    // release.wait(), can still hold the mark.
    EXPECT_FALSE(released.raised()) << c.name << ": the worker still runs and holds its state";
    release.raise();
    // The wait has a bound so that a leaked state fails the test instead of hanging it.
    EXPECT_TRUE(released.waitUntil(monoNow() + 30s)) << c.name;
  }
}

TEST(LookupIPv4, EndedContextAsksNoOne) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  bool asked = false;
  // Capturing `asked` by reference is enough: lookupIPv4 checks the context before it starts a
  // worker.
  auto got = lookupIPv4(ctx, "localhost", [&asked](const std::string&) {
    asked = true;
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::cancelled);
  EXPECT_FALSE(asked);
}

TEST(SystemIPv4Lookup, FindsLocalhostAsIPv4) {
  auto got = systemIPv4Lookup("localhost");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front(), "127.0.0.1");
}

TEST(SystemIPv4Lookup, RefusesNamesThatCannotResolve) {
  // "PROBE.Invalid." is lowered and loses its final dot, giving 13 characters; the one at 13 - 7 -
  // 1 = 5 is the dot before "invalid", so it matches. The explicit length 10 keeps the NUL and
  // "host" in the last name, which would otherwise end at "local".
  const std::string kHosts[] = {"probe.invalid", "PROBE.Invalid.", "invalid", "",
                                std::string("local\0host", 10)};
  for (const auto& host : kHosts) {
    EXPECT_FALSE(systemIPv4Lookup(host).ok()) << host;
  }
}

}  // namespace
}  // namespace vantor
