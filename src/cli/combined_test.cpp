// The load samples' re-basing onto the iperf3 start.
#include "cli/combined.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor {
namespace {

// iperf3 started 1.5 s after the load phase: a probe sent 2 s into the load phase was sent
// 0.5 s into iperf3's run, and one sent before iperf3 started counts as sent at its start.
TEST(Combined, LoadSamplesCountFromTheIperfStart) {
  const Instant loadStart = Instant::fromUnixNanos(1'700'000'000'000'000'000);
  const Instant iperfStarted = Instant::fromUnixNanos(1'700'000'001'500'000'000);
  std::vector<RTTSample> samples(3);
  samples[0].TimeSeconds = 0;
  samples[1].TimeSeconds = 1.0;
  samples[2].TimeSeconds = 2.0;
  rebaseSamples(samples, loadStart, iperfStarted);
  EXPECT_EQ(samples[0].TimeSeconds, 0);
  EXPECT_EQ(samples[1].TimeSeconds, 0);
  EXPECT_DOUBLE_EQ(samples[2].TimeSeconds, 0.5);
}

}  // namespace
}  // namespace vantor
