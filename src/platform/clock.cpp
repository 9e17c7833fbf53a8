// The two clocks and instant arithmetic.
#include "platform/clock.h"

namespace vantor {

Instant Instant::fromUnixNanos(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Integer division truncates toward zero, so a negative count leaves a negative remainder.
  // Borrowing a second keeps nanos in range: -1 ns becomes second -1 with 999,999,999 nanos.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return Instant{sec, static_cast<std::int32_t>(rem), std::nullopt};
}

Instant now() {
  // The two readings are taken back to back; their order does not matter at this resolution.
  const MonoTime mono = MonoClock::now();
  const auto wall = std::chrono::system_clock::now();
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  Instant t = Instant::fromUnixNanos(ns);
  t.mono = mono;
  return t;
}

Nanos wallDifference(const Instant& earlier, const Instant& later) {
  const std::int64_t s = later.unixSeconds - earlier.unixSeconds;
  // May be negative: from 1.9 s to 2.1 s, s is 1 and n is -800,000,000, giving 200 ms.
  const std::int64_t n = static_cast<std::int64_t>(later.nanos) - earlier.nanos;
  return Nanos(s * 1'000'000'000 + n);
}

Nanos since(const Instant& earlier, const Instant& later) {
  // One missing reading, as after wallOnly(), is enough to fall back to wall time.
  if (earlier.mono && later.mono) {
    return std::chrono::duration_cast<Nanos>(*later.mono - *earlier.mono);
  }
  return wallDifference(earlier, later);
}

double toSeconds(Nanos d) {
  const std::int64_t ns = d.count();
  const std::int64_t whole = ns / 1'000'000'000;
  const std::int64_t rest = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// As nanos is never negative, truncation floors: -1 ns gives -1000 + 999 = -1.
std::int64_t unixMillis(const Instant& t) { return t.unixSeconds * 1000 + t.nanos / 1'000'000; }

}  // namespace vantor
