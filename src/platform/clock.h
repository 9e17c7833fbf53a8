// Instants that carry a wall-clock and a monotonic reading, and the two clocks behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantor {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Nanos = std::chrono::nanoseconds;

// A point in time. The wall reading (seconds and nanoseconds since 1970-01-01 UTC, which may be
// negative) is what reports store; the monotonic reading, when present, is what durations use.
// A default-constructed Instant is the zero instant, 0001-01-01T00:00:00Z, with no monotonic
// reading.
struct Instant {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;  // 0 to 999,999,999
  std::optional<MonoTime> mono;

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

  // The same instant without its monotonic reading (as stored in reports).
  Instant wallOnly() const { return Instant{unixSeconds, nanos, std::nullopt}; }

  // Builds an instant from nanoseconds since 1970-01-01 UTC, without a monotonic reading.
  static Instant fromUnixNanos(std::int64_t ns);
};

// The current instant with both readings.
Instant now();

// The current monotonic reading.
inline MonoTime monoNow() { return MonoClock::now(); }

// later - earlier. Uses the monotonic readings when both instants have one, else the wall
// readings (as Go's time.Sub does).
Nanos since(const Instant& earlier, const Instant& later);

// later - earlier on the wall readings alone.
Nanos wallDifference(const Instant& earlier, const Instant& later);

// Nanoseconds as seconds: whole seconds plus the remaining nanoseconds divided by 1e9.
double toSeconds(Nanos d);

// Whole milliseconds since 1970-01-01 UTC of the instant's wall reading (floor).
std::int64_t unixMillis(const Instant& t);

}  // namespace vantor
