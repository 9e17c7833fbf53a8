// The ladder and the halving of the gap around the knee.
#include "search.h"

#include <algorithm>
#include <cmath>

namespace vantor::sweep {
namespace {

// Rates are kept to 0.01 Mbps, so that file names and lines stay short.
double roundRate(double mbps) { return std::round(mbps * 100) / 100; }

// The middle of the gap, or nothing when the gap is pinned to the resolution (or cannot be
// split further at 0.01 Mbps).
std::optional<double> middle(double good, double bad, double resolution) {
  if (bad - good <= resolution + 1e-9) return std::nullopt;
  const double m = roundRate((good + bad) / 2);
  if (m <= good || m >= bad) return std::nullopt;
  return m;
}

// The most halvings a gap can need, whichever side each middle falls on.
int worstHalvings(double good, double bad, double resolution) {
  const auto m = middle(good, bad, resolution);
  if (!m) return 0;
  return 1 + std::max(worstHalvings(good, *m, resolution), worstHalvings(*m, bad, resolution));
}

}  // namespace

std::vector<double> ladderRates(const SearchRange& range) {
  std::vector<double> rungs;
  // A rung within a fifth of the highest rate would only repeat it.
  for (double r = range.minMbps; r * 1.2 < range.maxMbps; r = roundRate(r * 2)) {
    rungs.push_back(roundRate(r));
  }
  rungs.push_back(range.maxMbps);
  return rungs;
}

int maxRuns(const SearchRange& range) {
  const std::vector<double> rungs = ladderRates(range);
  int most = static_cast<int>(rungs.size());  // every rung good
  for (std::size_t i = 1; i < rungs.size(); ++i) {
    const int runs =
        static_cast<int>(i + 1) + worstHalvings(rungs[i - 1], rungs[i], range.resolutionMbps);
    most = std::max(most, runs);
  }
  return most;
}

KneeSearch::KneeSearch(const SearchRange& range) : range_(range), ladder_(ladderRates(range)) {}

std::optional<double> KneeSearch::nextRate() const {
  if (!firstBad_) {
    if (nextRung_ < ladder_.size()) return ladder_[nextRung_];
    return std::nullopt;  // every rung was good: no knee up to the highest rate
  }
  if (!lastGood_) return std::nullopt;  // the lowest rung was bad already
  return middle(*lastGood_, *firstBad_, range_.resolutionMbps);
}

void KneeSearch::record(double mbps, bool bad) {
  if (!firstBad_) ++nextRung_;
  if (bad) {
    if (!firstBad_ || mbps < *firstBad_) firstBad_ = mbps;
  } else if (!lastGood_ || mbps > *lastGood_) {
    lastGood_ = mbps;
  }
}

}  // namespace vantor::sweep
