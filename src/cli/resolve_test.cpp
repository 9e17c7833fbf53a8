// Server address resolution: strict literals, lookups through a substitute resolver, the 5 s
// limit, cancellation and the system resolver.
#include "cli/resolve.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/thread.h"
#include "platform/timer.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// A resolver that records what it was asked and answers with `answer`.
struct RecordingLookup {
  std::vector<std::string> asked;
  Result<std::vector<std::string>> answer = std::vector<std::string>{"192.0.2.7"};

  IPv4Lookup fn() {
    return [this](const std::string& host) {
      asked.push_back(host);
      return answer;
    };
  }
};

// A literal is the answer itself, even when the context has ended.
TEST(ResolveIPv4, StrictLiteralIsReturnedWithoutLookup) {
  static const char* const kLiterals[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40",
                                          "1.2.3.4"};
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  for (const char* host : kLiterals) {
    RecordingLookup lookup;
    auto got = resolveIPv4(ended, host, lookup.fn());
    ASSERT_TRUE(got.ok()) << host;
    EXPECT_EQ(*got, host);
    EXPECT_TRUE(lookup.asked.empty()) << host;
  }
}

TEST(ResolveIPv4, NonLiteralGoesToTheLookup) {
  static const char* const kNames[] = {"1.2.3.256",  "01.2.3.4",  "1.2.3.04", "1.2.3",
                                       "1.2.3.4.5",  "1..2.3",    "1.2.3.4.", ".1.2.3.4",
                                       "1234.1.1.1", "0x1.2.3.4", "1.2.3.-4", "vantor.example"};
  ManualClock clock;  // stands still: the 5 s limit never passes, however slow the machine
  for (const char* host : kNames) {
    RecordingLookup lookup;
    auto got = resolveIPv4(Context::background(clock), host, lookup.fn());
    ASSERT_TRUE(got.ok()) << host;
    EXPECT_EQ(*got, "192.0.2.7") << host;
    EXPECT_EQ(lookup.asked, std::vector<std::string>{host});
  }
}

TEST(ResolveIPv4, TakesTheFirstAddressAndFailsOnNone) {
  static const struct {
    const char* name;
    Result<std::vector<std::string>> answer;
    const char* want;  // nullptr for the failure message
  } kCases[] = {
      {"several", std::vector<std::string>{"192.0.2.2", "192.0.2.1", "198.51.100.3"}, "192.0.2.2"},
      {"empty list", std::vector<std::string>{}, nullptr},
      {"not found", Error("no such host", ErrorKind::notFound), nullptr},
      {"resolver failure", Error("server misbehaving"), nullptr},
  };
  ManualClock clock;
  for (const auto& c : kCases) {
    RecordingLookup lookup;
    lookup.answer = c.answer;
    auto got = resolveIPv4(Context::background(clock), "vantor.example", lookup.fn());
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, kResolveFailed) << c.name;
    }
  }
}

// A resolver that hangs until the test lets it go, and says when it has started.
struct HangingLookup {
  std::shared_ptr<Signal> started = std::make_shared<Signal>();
  std::shared_ptr<Signal> release = std::make_shared<Signal>();

  IPv4Lookup fn() const {
    return [started = started, release = release](const std::string&) {
      started->raise();
      release->wait();
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.7"});
    };
  }
  ~HangingLookup() { release->raise(); }
};

TEST(ResolveIPv4, HangingLookupEndsAtTheLimit) {
  HangingLookup lookup;
  ManualClock clock;
  std::optional<Result<std::string>> got;
  Signal returned;
  JoiningThread resolver([&] {
    got.emplace(resolveIPv4(Context::background(clock), "slow.example", lookup.fn()));
    returned.raise();
  });
  lookup.started->wait();
  clock.advance(kResolveTimeout - 1ms);
  EXPECT_EQ(clock.pending(), 1u) << "the limit's timer has run";
  EXPECT_FALSE(returned.raised()) << "ended before the limit";
  clock.advance(1ms);
  resolver.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message, kResolveFailed);
}

TEST(ResolveIPv4, CancellationEndsAHangingLookupAtOnce) {
  HangingLookup lookup;
  ManualClock clock;  // never moves, so only the cancellation can end the lookup
  auto ctx = Context::withCancel(Context::background(clock));
  JoiningThread interrupter([&] {
    lookup.started->wait();
    ctx->cancel();
  });
  auto got = resolveIPv4(ctx, "slow.example", lookup.fn());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kResolveFailed);
}

TEST(ResolveIPv4, SystemResolver) {
  auto local = resolveIPv4(Context::background(), "localhost");
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ(*local, "127.0.0.1");
  auto missing = resolveIPv4(Context::background(), "vantor-probe.invalid");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kResolveFailed);
}

}  // namespace
}  // namespace vantor
