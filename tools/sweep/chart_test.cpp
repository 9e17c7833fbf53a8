// The sweep's picture: every step in each panel, in the colour of its judgement.
#include "chart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantor::sweep {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

SweepStep step(double mbps, double addedMs, double lossPercent, double receivedMbps) {
  SweepStep s;
  s.mbps = mbps;
  s.reading = StepReading{receivedMbps, lossPercent, 50, 50 + addedMs, addedMs, "A"};
  judgeStep(SweepOptions{}, s);
  return s;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SweepChart, DrawsEveryStepInEachPanel) {
  const SweepOutcome outcome{{step(1, -21.4, 0, 1), step(4, -25.4, 0, 4), step(8, 80.9, 2.43, 7.56),
                              step(6, -4, 0, 6), step(7, -8, 0, 7), step(7.5, 82.7, 0, 7.39),
                              SweepStep{2, "x.json", std::nullopt, false, false}},
                             true,
                             ""};
  const std::string svg = renderSweepSvg(outcome, SweepOptions{});
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_THAT(svg, Not(HasSubstr("<script")));
  EXPECT_THAT(svg, Not(HasSubstr("href")));
  // Six analysed steps in three panels; the run without a reading is not drawn.
  EXPECT_EQ(count(svg, "r=\"4.5\" fill=\"#1f77b4\""), 4u * 3);
  EXPECT_EQ(count(svg, "r=\"4.5\" fill=\"#d62728\""), 2u * 3);
  EXPECT_THAT(svg, HasSubstr("在 7 Mbps 以下 RTT 基本不变；7.5 Mbps 起排队明显（+83 ms）。"));
}

}  // namespace
}  // namespace vantor::sweep
