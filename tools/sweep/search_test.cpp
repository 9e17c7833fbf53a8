// The knee search: the ladder, the halving of the gap and the bound on the number of runs.
#include "search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vantor::sweep {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs a search against a path whose rates above `knee` are bad; returns the rates tried.
std::vector<double> searchFor(const SearchRange& range, double knee, KneeSearch* out = nullptr) {
  KneeSearch search(range);
  std::vector<double> tried;
  while (auto rate = search.nextRate()) {
    tried.push_back(*rate);
    search.record(*rate, *rate > knee);
    if (tried.size() > 100) break;
  }
  if (out) *out = search;
  return tried;
}

TEST(KneeSearch, LadderDoublesFromTheLowestAndEndsAtTheHighest) {
  EXPECT_THAT(ladderRates({1, 25, 0.5}), ElementsAre(1, 2, 4, 8, 16, 25));
  EXPECT_THAT(ladderRates({5, 10, 0.5}), ElementsAre(5, 10));
  // 24 would sit next to 25 and is left out.
  EXPECT_THAT(ladderRates({3, 25, 0.5}), ElementsAre(3, 6, 12, 25));
  EXPECT_THAT(ladderRates({0.1, 1, 0.1}), ElementsAre(0.1, 0.2, 0.4, 0.8, 1));
}

TEST(KneeSearch, PinsTheKneeToTheResolution) {
  KneeSearch search({1, 25, 0.5});
  EXPECT_THAT(searchFor({1, 25, 0.5}, 7.7, &search), ElementsAre(1, 2, 4, 8, 6, 7, 7.5));
  EXPECT_EQ(search.lastGood(), 7.5);
  EXPECT_EQ(search.firstBad(), 8);
}

// Whatever the path does, the search ends within maxRuns, pins the knee to the resolution and
// brackets it: every rate up to the last good one is good, the first bad one is bad.
TEST(KneeSearch, EndsWithinMaxRunsForEveryKnee) {
  static const SearchRange kRanges[] = {{1, 25, 0.5}, {0.1, 25, 0.1}, {2, 12, 1}, {5, 10, 0.5}};
  for (const auto& range : kRanges) {
    for (double knee = 0.05; knee < 27; knee += 0.13) {
      KneeSearch search(range);
      const auto tried = searchFor(range, knee, &search);
      EXPECT_LE(static_cast<int>(tried.size()), maxRuns(range)) << range.maxMbps << " " << knee;
      if (knee < range.minMbps) {
        EXPECT_THAT(tried, ElementsAre(range.minMbps));
      } else if (knee >= range.maxMbps) {
        EXPECT_THAT(tried, ElementsAreArray(ladderRates(range)));
      } else {
        ASSERT_TRUE(search.lastGood() && search.firstBad()) << knee;
        EXPECT_LE(*search.lastGood(), knee);
        EXPECT_GT(*search.firstBad(), knee);
        EXPECT_LE(*search.firstBad() - *search.lastGood(), range.resolutionMbps + 1e-9) << knee;
      }
    }
  }
  EXPECT_EQ(maxRuns({1, 25, 0.5}), 11);  // the whole ladder, then five halvings of 16 to 25
}

}  // namespace
}  // namespace vantor::sweep
