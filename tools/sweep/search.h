// The search for the knee: the highest rate a path carries before it queues or drops.
#pragma once

#include <optional>
#include <vector>

namespace vantor::sweep {

// The rates a sweep may try, in Mbps, and how close the knee must be pinned.
struct SearchRange {
  double minMbps = 1;
  double maxMbps = 25;
  double resolutionMbps = 0.5;
};

// The coarse ladder: the lowest rate, then doubling, then the highest rate as the last rung.
std::vector<double> ladderRates(const SearchRange& range);

// The most runs a sweep over `range` can take, whatever the path does.
int maxRuns(const SearchRange& range);

// Decides the next rate from the outcomes so far: the ladder from the bottom until the first
// bad rung, then halving the gap between the last good rate and the first bad one until it is
// no wider than the resolution. A bad lowest rung or a good highest one also ends the search.
// Rates are kept to 0.01 Mbps. Assumes the outcome rises with the rate: a good rate above a bad
// one is not looked for.
class KneeSearch {
 public:
  explicit KneeSearch(const SearchRange& range);

  // The rate to try next; nothing once the search is over.
  std::optional<double> nextRate() const;
  // Records the outcome at the rate that nextRate() gave.
  void record(double mbps, bool bad);

  bool done() const { return !nextRate(); }
  bool inLadder() const { return !firstBad_; }
  // The highest rate found good and the lowest found bad so far.
  std::optional<double> lastGood() const { return lastGood_; }
  std::optional<double> firstBad() const { return firstBad_; }

 private:
  SearchRange range_;
  std::vector<double> ladder_;
  std::size_t nextRung_ = 0;
  std::optional<double> lastGood_;
  std::optional<double> firstBad_;
};

}  // namespace vantor::sweep
