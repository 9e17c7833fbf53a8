// Naming what limits a path from the shape of one run, with the evidence in words.
#include "diagnosis.h"

#include <algorithm>
#include <cmath>

#include "text.h"

namespace vantor::report {
namespace {

// Turns one analysed run into a verdict on what limits the path, with evidence sentences in
// Chinese or English. The run's interval rows are first reduced to a shape (how flat the received
// rate is, and how evenly the loss falls), and the probe samples give the delay before losses and
// whether the RTT holds a plateau. The decision function at the end tests these against thresholds
// in a fixed order, and the first match returns. The sentence builders read the same run and shape
// and dereference optional fields without checking, so each may be called only from a branch that
// has established its fields. Both language versions of a sentence are built before one is picked.
std::string say(Language language, const std::string& zh, const std::string& en) {
  return language == Language::kChinese ? zh : en;
}

// Takes its own copy because sorting reorders it. The input must not be empty: with n = 0 the even
// branch would index before the start, so callers return early when they have no values. Four
// values 1, 2, 4, 9 give (2 + 4) / 2 = 3.
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "7.68–7.73", or one figure when both ends print alike.
std::string range(const char* pattern, double low, double high) {
  // The ends are compared as printed text, not as numbers, so 7.681 and 7.684 under "%.2f" both
  // print 7.68 and collapse to one figure.
  const std::string a = format(pattern, low), b = format(pattern, high);
  return a == b ? a : a + "–" + b;
}

// Seconds of the test as "2.00–3.31" (the receiver's interval).
std::string span(const IntervalRow& row) {
  return format("%.2f–%.2f", row.startSeconds, row.endSeconds);
}

// What the per-second receiver figures show, over the seconds after the first (the first holds
// the start: a policer's bucket, a queue that fills).
struct Shape {
  // These point into the run's own interval list, as `burst` does, so the shape is valid only
  // while that RunAnalysis lives and its intervals are not changed.
  std::vector<const IntervalRow*> steady;  // whole seconds after the first with receiver figures
  double receivedLow = 0, receivedHigh = 0, receivedMedian = 0;
  double sentLow = 0, sentHigh = 0;
  // Tells a measured sender rate of 0 from no sender figures at all; sentLow and sentHigh mean
  // something only when this is true.
  bool sentKnown = false;
  double spread = 0;      // (highest − lowest received) / median
  double lossShare = 0;   // datagrams lost / sent over the steady seconds
  double dispersion = 0;  // spread of the per-second loss / that of random loss at `lossShare`
  double lossLow = 0, lossHigh = 0;  // per-second loss, percent
  int lossySeconds = 0;              // steady seconds with any loss
  // The second with the most of the run's lost datagrams and its share of them (all seconds).
  const IntervalRow* burst = nullptr;
  double burstShare = 0;
};

// One pass over the intervals collects two sets of sums: burst figures over all usable rows, and
// rate and loss figures over the steady rows only. The statistics that need the complete list
// follow after the loop.
Shape shapeOf(const RunAnalysis& a) {
  Shape s;
  double lostSum = 0, totalSum = 0, mostLost = 0, allLost = 0;
  std::vector<double> received, lossFractions, totals;
  for (size_t i = 0; i < a.intervals.size(); ++i) {
    const IntervalRow& row = a.intervals[i];
    const double seconds = row.endSeconds - row.startSeconds;
    // A row without both receiver figures, or with no duration, can give neither a datagram count
    // nor a rate, so it counts towards nothing, burst included.
    if (!row.receivedMbps || !row.lossPercent || seconds <= 0) continue;
    // Capping the loss at 0.999 keeps the divisor 1 - loss below from reaching zero.
    const double loss = std::clamp(*row.lossPercent / 100, 0.0, 0.999);
    // The rows hold a rate and a loss percentage, so the counts are worked back from them: 80
    // datagrams arriving at 20 % loss mean 80 / 0.8 = 100 sent and 20 lost.
    const double arrived = *row.receivedMbps * 1e6 * seconds / kDatagramBits;
    const double total = arrived / (1 - loss);
    const double lost = total - arrived;
    allLost += lost;
    // The strict comparison keeps the earliest second on a tie and leaves `burst` null when
    // nothing was lost.
    if (lost > mostLost) {
      mostLost = lost;
      s.burst = &row;
    }
    // Placed after the burst bookkeeping on purpose: the first row and fragments under half a
    // second still count as burst candidates but stay out of the steady figures. The test is on
    // the row's index, so row 0 is never steady and a skipped row 0 does not pass its role to the
    // next.
    if (i == 0 || seconds < 0.5) continue;
    s.steady.push_back(&row);
    received.push_back(*row.receivedMbps);
    lossFractions.push_back(loss);
    // Scaled to a full second, so that a 0.5 s row with 400 datagrams counts as 800 per second
    // when the random spread is worked out.
    totals.push_back(total / seconds);
    lostSum += lost;
    totalSum += total;
    if (loss > 0) ++s.lossySeconds;
    if (row.sentMbps) {
      s.sentLow = s.sentKnown ? std::min(s.sentLow, *row.sentMbps) : *row.sentMbps;
      s.sentHigh = s.sentKnown ? std::max(s.sentHigh, *row.sentMbps) : *row.sentMbps;
      s.sentKnown = true;
    }
  }
  // With few lost datagrams one second easily holds most of them, so below the minimum the share
  // stays 0 and no burst is reported.
  if (allLost >= kMinBurstLost) s.burstShare = mostLost / allLost;
  // The minimum, maximum and median below need at least one value. The burst fields are already
  // set and survive this return.
  if (s.steady.empty()) return s;
  s.receivedLow = *std::min_element(received.begin(), received.end());
  s.receivedHigh = *std::max_element(received.begin(), received.end());
  s.receivedMedian = medianOf(received);
  s.spread = s.receivedMedian > 0 ? (s.receivedHigh - s.receivedLow) / s.receivedMedian : 0;
  s.lossLow = *std::min_element(lossFractions.begin(), lossFractions.end()) * 100;
  s.lossHigh = *std::max_element(lossFractions.begin(), lossFractions.end()) * 100;
  // Weighted by datagrams, not an average of the per-second percentages, so a busy second counts
  // for more than a quiet one.
  s.lossShare = totalSum > 0 ? lostSum / totalSum : 0;
  const size_t n = lossFractions.size();
  // The sample deviation divides by n - 1, and the random spread would be zero at a loss share of
  // 0 or 1. Otherwise dispersion stays 0, which is why a reader of it must also check that there
  // was loss.
  if (n >= 2 && s.lossShare > 0 && s.lossShare < 1) {
    double mean = 0;
    for (double f : lossFractions) mean += f;
    mean /= static_cast<double>(n);
    double squares = 0;
    for (double f : lossFractions) squares += (f - mean) * (f - mean);
    const double observed = std::sqrt(squares / static_cast<double>(n - 1));
    double perSecond = 0;
    for (double t : totals) perSecond += t;
    perSecond /= static_cast<double>(n);
    // The binomial standard deviation of a loss fraction: at 20 % loss and 1000 datagrams a second
    // it is sqrt(0.2 * 0.8 / 1000), about 0.0126. An observed deviation of 0.004 then gives a
    // dispersion of about 0.32, much steadier than chance, while independent random loss comes out
    // near 1.
    const double random = std::sqrt(s.lossShare * (1 - s.lossShare) / perSecond);
    s.dispersion = observed / random;
  }
  return s;
}

// The RTT just before each probe that got no answer, over the idle median: a queue in front of
// the loss shows as delay before it, a policer or random loss as none. Nothing without a lost
// probe that has an answered one within 0.6 s before it.
std::optional<double> delayBeforeLoss(const RunAnalysis& a) {
  if (!a.idle) return std::nullopt;
  std::vector<double> before;
  // Each lost probe is matched with the latest answered one in the window, whatever the order of
  // the samples. For a loss at 5.0 s with answers at 4.2, 4.5 and 4.8 s, the first is too old and
  // the one at 4.8 s is used. A lost probe without a match adds nothing.
  for (double t : a.loadLostTimes) {
    const RttPoint* last = nullptr;
    for (const auto& p : a.loadSamples) {
      if (p.timeSeconds < t && p.timeSeconds > t - 0.6 &&
          (!last || p.timeSeconds > last->timeSeconds)) {
        last = &p;
      }
    }
    // The difference is signed, so an RTT below the idle median gives a negative value, and the
    // final median can be negative too.
    if (last) before.push_back(last->rttMs - a.idle->medianMs);
  }
  if (before.empty()) return std::nullopt;
  return medianOf(before);
}

// Whether the RTT under load holds a plateau: its lower quartile after the first second stays
// well above the idle median.
bool queueStands(const RunAnalysis& a) {
  if (!a.idle || !a.addedMedianMs) return false;
  std::vector<double> rtts;
  for (const auto& p : a.loadSamples) {
    if (p.timeSeconds >= 1) rtts.push_back(p.rttMs);
  }
  if (rtts.empty()) return false;
  std::sort(rtts.begin(), rtts.end());
  // Index (n - 1) / 4 stays in range for any non-empty list; nine samples give index 2. Using a
  // low quartile means about three quarters of the samples must be at least this slow, so a few
  // spikes cannot pass for a plateau.
  const double quartile = rtts[(rtts.size() - 1) / 4];
  return quartile - a.idle->medianMs >= kStandingQueueShare * *a.addedMedianMs;
}

// Whether the idle baseline itself moves: more than a quarter of its probes lie well above its
// fastest, which one late wake-up of the sender cannot make.
std::optional<double> idleUnsteadyMs(const RunAnalysis& a) {
  if (a.idleSamples.size() < 4) return std::nullopt;
  std::vector<double> rtts;
  for (const auto& p : a.idleSamples) rtts.push_back(p.rttMs);
  std::sort(rtts.begin(), rtts.end());
  // With eight samples this is index 6, so two of the eight lie at or above it. The index stays
  // below the size for any count.
  const double upperQuartile = rtts[(rtts.size() * 3) / 4];
  const double rise = upperQuartile - rtts.front();
  // The rise must exceed the larger of a fixed number of milliseconds and a share of the fastest
  // RTT, so small jitter on a short path and proportionate jitter on a long one both pass as
  // steady.
  if (rise > std::max(kUnstableIdleRiseMs, kUnstableIdleRiseShare * rtts.front())) return rise;
  return std::nullopt;
}

// Builds one evidence sentence per method. It keeps references to the run and the shape, so it
// must not outlive either.
class Evidence {
 public:
  Evidence(const RunAnalysis& a, const Shape& s, Language language)
      : a_(a), s_(s), language_(language) {}

  // Prefers the per-second range of the sender; without it the run's overall sent rate is shown,
  // or 0 if that is absent as well. The cap named is the median of the steady seconds, the same
  // value the diagnosis stores as its rate.
  std::string capped() const {
    const std::string sent = s_.sentKnown ? range("%.2f", s_.sentLow, s_.sentHigh)
                                          : format("%.2f", a_.sentMbps.value_or(0));
    const std::string received = range("%.2f", s_.receivedLow, s_.receivedHigh);
    const std::string cap = mbpsText(s_.receivedMedian);
    return say(language_,
               "第 1 秒之后每秒收到 " + received + " Mbps，而发送 " + sent +
                   " Mbps：速率被限制在约 " + cap + " Mbps",
               "after the first second each second received " + received + " Mbps of the " + sent +
                   " Mbps sent: the rate is capped at about " + cap + " Mbps");
  }

  std::string steadyLoss() const {
    const std::string loss = range("%.1f", s_.lossLow, s_.lossHigh);
    const std::string ratio = format("%.2f", s_.dispersion);
    return say(language_,
               "每秒丢包 " + loss + " %，波动只有同样丢包率下随机丢包的 " + ratio +
                   " 倍：每秒通过的数据报数是固定的",
               "each second lost " + loss + " %, spread " + ratio +
                   " times as wide as random loss at that rate: a fixed number of datagrams "
                   "passes each second");
  }

  // Gives a sentence only when the first interval lost less than half the steady share. With a
  // steady loss of 20 %, a first second at 6 % is reported and one at 12 % is not.
  std::optional<std::string> firstSecond() const {
    if (a_.intervals.empty() || !a_.intervals.front().lossPercent || s_.lossShare <= 0) {
      return std::nullopt;
    }
    const double first = *a_.intervals.front().lossPercent;
    if (first >= 0.5 * s_.lossShare * 100) return std::nullopt;
    return say(language_,
               "第 1 秒只丢了 " + percentText(first) + " %（之后每秒约 " +
                   percentText(s_.lossShare * 100) + " %）：开始时有一段余量先通过",
               "the first second lost only " + percentText(first) + " % (then about " +
                   percentText(s_.lossShare * 100) + " % a second): an allowance passed first");
  }

  // Needs addedMedianMs. The part about lost probes is left out when none of them has an answered
  // probe shortly before it.
  std::string noDelay() const {
    std::string out = say(language_, "负载下 RTT 变化 " + signedMs(*a_.addedMedianMs),
                          "under load the RTT changed by " + signedMs(*a_.addedMedianMs));
    if (auto before = delayBeforeLoss(a_)) {
      out += say(language_, "，丢失的探针之前的 RTT 变化 " + signedMs(*before),
                 ", and the RTT just before each lost probe by " + signedMs(*before));
    }
    return out + say(language_, "：丢包之前没有排队", ": nothing queued before the loss");
  }

  std::string smallQueue() const {
    std::string out = say(language_, "负载下 RTT 只增加 " + signedMs(*a_.addedMedianMs),
                          "under load the RTT rose by only " + signedMs(*a_.addedMedianMs));
    double queueMs = *a_.addedMedianMs;
    if (auto before = delayBeforeLoss(a_)) {
      out += say(language_, "，丢失的探针之前增加 " + signedMs(*before),
                 ", " + signedMs(*before) + " just before each lost probe");
      // The larger of the two delays sizes the queue, because the median under load can miss a
      // queue that shows only before losses: 1 ms added overall and 6 ms before the losses is
      // reported as about 6 ms.
      queueMs = std::max(queueMs, *before);
    }
    return out + say(language_, "：丢包前面只有一个约 " + msText(queueMs) + " ms 的小队列",
                     ": only a queue of about " + msText(queueMs) + " ms stands before the loss");
  }

  // Needs both the load figures and addedMedianMs. The queue size in KB is added only when the
  // analysis has one.
  std::string plateau() const {
    std::string out =
        say(language_,
            "负载下 RTT 升到约 " + msText(a_.load->medianMs) + " ms 并停在那里（比空载多 " +
                msText(*a_.addedMedianMs) + " ms）",
            "under load the RTT climbed to a plateau of about " + msText(a_.load->medianMs) +
                " ms (" + msText(*a_.addedMedianMs) + " ms above idle)");
    if (a_.standingQueueKB) {
      out += say(language_, "，相当于约 " + format("%.0f", *a_.standingQueueKB) + " KB 的常驻队列",
                 ", a standing queue of about " + format("%.0f", *a_.standingQueueKB) + " KB");
    }
    return out;
  }

  std::string spreadLoss() const {
    const std::string seconds = std::to_string(s_.steady.size());
    const std::string lossy = std::to_string(s_.lossySeconds);
    const std::string loss = range("%.1f", s_.lossLow, s_.lossHigh);
    const std::string ratio = format("%.2f", s_.dispersion);
    return say(language_,
               "丢包分散在整个测试中：第 1 秒之后的 " + seconds + " 秒中有 " + lossy +
                   " 秒丢包，每秒 " + loss + " %，波动是随机丢包应有的 " + ratio + " 倍",
               "the loss is spread through the run: " + lossy + " of the " + seconds +
                   " seconds after the first lost datagrams, " + loss + " % each, spread " + ratio +
                   " times as wide as random loss would");
  }

  std::string observed() const {
    const std::string received = range("%.2f", s_.receivedLow, s_.receivedHigh);
    const std::string loss = range("%.1f", s_.lossLow, s_.lossHigh);
    return say(language_, "第 1 秒之后每秒收到 " + received + " Mbps，丢包 " + loss + " %",
               "after the first second each second received " + received + " Mbps and lost " +
                   loss + " %");
  }

  std::string notCapped() const {
    const std::string received = range("%.2f", s_.receivedLow, s_.receivedHigh);
    return say(language_, "每秒收到 " + received + " Mbps，随发送的码率而变，没有固定的上限",
               "each second received " + received + " Mbps, following what was sent: no cap");
  }

  std::optional<std::string> idleLoss() const {
    if (a_.idleProbes.lost <= 0 || a_.idleProbes.sent <= 0) return std::nullopt;
    return say(language_,
               "空载阶段也丢了探针（" + std::to_string(a_.idleProbes.sent) + " 个中 " +
                   std::to_string(a_.idleProbes.lost) + " 个）：没有负载时也丢包",
               "probes were lost in the idle phase too (" + std::to_string(a_.idleProbes.lost) +
                   " of " + std::to_string(a_.idleProbes.sent) + "): loss without load");
  }

  // The words "at most" and "less than" mirror the comparisons in diagnoseRun, where loss equal to
  // its limit still passes but added delay equal to its limit does not. A change to either
  // comparison has to be made here too.
  std::string receivedAll() const {
    return say(language_,
               "收到 " + mbpsText(*a_.receivedMbps) + " Mbps，丢包 " +
                   percentText(*a_.lossPercent) + " %（不超过 " + percentText(kLossAPercent) +
                   " %），负载下 RTT 变化 " + signedMs(*a_.addedMedianMs) + "（少于 " +
                   msText(kDelayAMs) + " ms）",
               "received " + mbpsText(*a_.receivedMbps) + " Mbps with " +
                   percentText(*a_.lossPercent) + " % lost (at most " + percentText(kLossAPercent) +
                   " %); under load the RTT changed by " + signedMs(*a_.addedMedianMs) +
                   " (less than " + msText(kDelayAMs) + " ms)");
  }

  std::string rateMoves() const {
    std::string out = say(language_,
                          "每秒收到的码率在 " + mbpsText(s_.receivedLow) + " 到 " +
                              mbpsText(s_.receivedHigh) + " Mbps 之间变化",
                          "the received rate moved between " + mbpsText(s_.receivedLow) + " and " +
                              mbpsText(s_.receivedHigh) + " Mbps from second to second");
    // The sender is mentioned only when its fastest second exceeds its slowest by more than 10 %:
    // 20 to 23 Mbps is 15 % and counts. The check for a positive low comes first because it is the
    // divisor.
    if (s_.sentKnown && s_.sentLow > 0 && (s_.sentHigh - s_.sentLow) / s_.sentLow > 0.1) {
      out += say(language_,
                 "；发送端自己也不均匀（每秒 " + mbpsText(s_.sentLow) + "–" +
                     mbpsText(s_.sentHigh) + " Mbps），可能是本机当时很忙",
                 "; the sender itself was uneven (" + mbpsText(s_.sentLow) + "–" +
                     mbpsText(s_.sentHigh) + " Mbps a second), perhaps a busy machine");
    }
    return out;
  }

  std::optional<std::string> burst() const {
    // Uses the same share limit as the burst test in diagnoseRun, and the null check guards the
    // dereference in the sentence.
    if (!s_.burst || s_.burstShare <= kBurstLossShare) return std::nullopt;
    return say(language_,
               "丢包集中在 " + span(*s_.burst) + " 秒（占全部丢包的 " +
                   format("%.0f", s_.burstShare * 100) + " %）",
               "the loss came in one burst at " + span(*s_.burst) + " s (" +
                   format("%.0f", s_.burstShare * 100) + " % of all lost datagrams)");
  }

  std::string idleMoves(double rise) const {
    return say(language_, "空载基线本身不稳：四分之一的探针比最快的慢 " + msText(rise) + " ms 以上",
               "the idle baseline moves by itself: a quarter of its probes were " + msText(rise) +
                   " ms or more slower than the fastest");
  }

 private:
  // "+4.4 ms", "-0.7 ms", and "0.0 ms" for a change that rounds to nothing either way.
  static std::string signedMs(double ms) {
    // Below 0.05 a change would round to zero at one decimal, and without this it could print with
    // a misleading sign.
    if (std::abs(ms) < 0.05) return "0.0 ms";
    return (ms > 0 ? "+" : "") + msText(ms) + " ms";
  }

  const RunAnalysis& a_;
  const Shape& s_;
  Language language_;
};

}  // namespace

// Returns nothing when the run did not complete or lacks its overall loss or received rate.
// Otherwise there is always a Diagnosis with at least one sentence; where no cause can be told,
// its kind is left at the default and the evidence says why.
std::optional<Diagnosis> diagnoseRun(const RunAnalysis& a, Language language) {
  if (a.kind != RunKind::kCompleted || !a.lossPercent || !a.receivedMbps) return std::nullopt;
  const Shape s = shapeOf(a);
  const Evidence e(a, s, language);
  Diagnosis d;
  // For the sentences that may be absent; an empty one is skipped, so no blank evidence line
  // appears.
  auto add = [&](const std::optional<std::string>& line) {
    if (line) d.evidence.push_back(*line);
  };
  const bool lossy = *a.lossPercent > kLossAPercent;
  // A missing addedMedianMs counts as not queued, so the branches below must check for it
  // separately before they draw conclusions from low delay.
  const bool queued = a.addedMedianMs && *a.addedMedianMs >= kDelayAMs;
  const bool shaped = static_cast<int>(s.steady.size()) >= kMinShapeSeconds;
  // Spread over too few seconds is not trusted, so a short run is never called unstable for its
  // rate.
  const bool rateMoves = shaped && s.spread > kUnstableRateSpread;

  // Low loss and low delay do not yet mean healthy: a moving rate or a moving idle baseline is
  // tested first, as either undermines the good figures.
  if (!lossy && !queued) {
    if (rateMoves) {
      d.kind = DiagnosisKind::kUnstable;
      d.evidence.push_back(e.rateMoves());
      return d;
    }
    if (auto rise = idleUnsteadyMs(a)) {
      d.kind = DiagnosisKind::kUnstable;
      d.evidence.push_back(e.idleMoves(*rise));
      return d;
    }
    // Must come before the healthy verdict, whose sentence dereferences addedMedianMs.
    if (!a.addedMedianMs) {
      d.evidence.push_back(say(language, "丢包很少，但没有 RTT，无法判断排队",
                               "little loss, but without RTT there is no telling the queue"));
      return d;
    }
    d.kind = DiagnosisKind::kHealthy;
    d.evidence.push_back(e.receivedAll());
    return d;
  }
  // From here on the verdicts rest on the per-second figures. The message adds one to the minimum
  // because the first second is needed for the run but not counted as steady.
  if (!shaped) {
    d.evidence.push_back(say(language,
                             "逐秒的接收端数据不足 " + std::to_string(kMinShapeSeconds + 1) +
                                 " 秒，看不出丢包和速率的形状",
                             "fewer than " + std::to_string(kMinShapeSeconds + 1) +
                                 " seconds of receiver figures: no shape of the loss and rate"));
    return d;
  }

  // Nothing received is no cap at a rate: the path was cut.
  const bool capped = lossy && s.lossShare > 0 && s.receivedMedian > 0 &&
                      s.dispersion <= kCapMaxDispersion && s.spread <= kFlatRateSpread;
  // Both the received rate and the per-second loss are steady here. A policer and a full queue
  // look alike in these figures, so the RTT decides between them below.
  if (capped) {
    d.rateMbps = s.receivedMedian;
    d.evidence.push_back(e.capped());
    d.evidence.push_back(e.steadyLoss());
    if (!a.addedMedianMs) {
      d.evidence.push_back(say(language, "没有 RTT，无法区分限速器和队列",
                               "without RTT a policer cannot be told from a queue"));
      return d;
    }
    if (queued) {
      // Added delay alone is not enough for a queueing verdict; without a plateau the kind stays
      // undecided, though the capped rate and its evidence are kept.
      if (!queueStands(a)) {
        d.evidence.push_back(say(language, "RTT 升高但没有稳定的平台，无法确定是排队",
                                 "the RTT rose without a steady plateau: no telling a queue"));
        return d;
      }
      d.kind = DiagnosisKind::kQueueing;
      // Put in front of the two cap sentences already added, so the evidence opens with the
      // plateau that decided the verdict.
      d.evidence.insert(d.evidence.begin(), e.plateau());
      return d;
    }
    if (*a.addedMedianMs >= kSmallBufferMinAddedMs) {
      d.kind = DiagnosisKind::kSmallBuffer;
      d.evidence.push_back(e.smallQueue());
      return d;
    }
    // The median under load was too low to show a queue, but a short one may still fill just
    // before each loss, so the probes next to the losses are asked before policing is concluded.
    const auto before = delayBeforeLoss(a);
    if (before && *before >= kSmallBufferMinAddedMs) {
      d.kind = DiagnosisKind::kSmallBuffer;
      d.evidence.push_back(e.smallQueue());
      return d;
    }
    // Reached only when neither the median under load nor the delay before losses, where known,
    // reaches the small-buffer minimum.
    d.kind = DiagnosisKind::kPolicing;
    d.evidence.push_back(e.noDelay());
    add(e.firstSecond());
    return d;
  }
  // The cap test failed, but a standing plateau alone is enough for queueing. The rate is then
  // named only if there was loss and the received rate stayed flat.
  if (queued) {
    if (queueStands(a)) {
      d.kind = DiagnosisKind::kQueueing;
      // A full queue passes the link's rate, which shows once it stays flat.
      if (lossy && s.spread <= kFlatRateSpread) d.rateMbps = s.receivedMedian;
      d.evidence.push_back(e.plateau());
      add(e.burst());
      return d;
    }
    d.evidence.push_back(say(language, "RTT 升高但没有稳定的平台，无法确定是排队",
                             "the RTT rose without a steady plateau: no telling a queue"));
    return d;
  }
  // The run was lossy without a queue if it gets here. The steady seconds plus the first must make
  // at least three, since with only two, one of them always holds half the loss or more.
  const bool burst = s.burstShare > kBurstLossShare && s.steady.size() + 1 >= 3;
  if (rateMoves || s.dispersion > kRandomMaxDispersion || burst) {
    d.kind = DiagnosisKind::kUnstable;
    d.evidence.push_back(e.rateMoves());
    add(e.burst());
    return d;
  }
  // Random loss needs a dispersion between the two limits: wider was taken as unstable just above,
  // and narrower would be too even for chance. The check that addedMedianMs exists also covers the
  // dereference in noDelay.
  if (a.addedMedianMs && *a.addedMedianMs < kSmallBufferMinAddedMs &&
      s.dispersion > kCapMaxDispersion) {
    d.kind = DiagnosisKind::kRandomLoss;
    d.evidence.push_back(e.spreadLoss());
    d.evidence.push_back(e.notCapped());
    add(e.idleLoss());
    d.evidence.push_back(e.noDelay());
    return d;
  }
  // What remains includes runs without RTT, added delay between the small-buffer minimum and the
  // queueing limit, and loss too even for chance where the cap test failed. The figures are
  // reported and the kind stays at its default.
  d.evidence.push_back(e.observed());
  d.evidence.push_back(say(language, "丢包和延迟不符合任何一种已知的形状",
                           "the loss and the delay fit none of the known shapes"));
  return d;
}

}  // namespace vantor::report
