// Analysis of report files: figures of real runs checked by hand, grades, doubts, probe share,
// probes without an answer, damaged reports, iperf3's interval text and instants.
#include "analysis.h"

#include <gtest/gtest.h>

#include <locale>

#include "test_support.h"

namespace vantor::report {
namespace {

using testing::editedFixture;
using testing::readFixture;
using Json = nlohmann::ordered_json;

// The upload through the 8 Mbit bottleneck, its figures worked out by hand from the samples
// (nearest-rank median and P95) and from iperf3's end summary.
TEST(Analysis, BottleneckUploadFigures) {
  auto a = analyzeReport(readFixture("bottleneck-upload.json"));
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->nodeId, "chongqing");
  EXPECT_EQ(a->direction, "upload");
  EXPECT_EQ(a->startedAt, "2026-12-17T02:42:12.981332228Z");
  EXPECT_EQ(a->targetMbps, 10);
  EXPECT_EQ(a->durationSeconds, 10);

  EXPECT_EQ(a->kind, RunKind::kCompleted);
  EXPECT_EQ(a->runError, "");
  EXPECT_TRUE(a->hasIperfReport);
  EXPECT_TRUE(a->probeSessionOpened);
  EXPECT_DOUBLE_EQ(a->idle->minMs, 30.395716);
  EXPECT_DOUBLE_EQ(a->idle->medianMs, 30.513492);
  EXPECT_DOUBLE_EQ(a->idle->p95Ms, 30.830957);
  EXPECT_DOUBLE_EQ(a->idle->maxMs, 30.830957);
  EXPECT_EQ(a->idle->samples, 15);
  EXPECT_DOUBLE_EQ(a->load->minMs, 70.543932);
  EXPECT_DOUBLE_EQ(a->load->medianMs, 195.275139);
  EXPECT_DOUBLE_EQ(a->load->p95Ms, 195.798308);
  EXPECT_DOUBLE_EQ(a->load->maxMs, 195.853584);
  EXPECT_EQ(a->load->samples, 30);

  EXPECT_NEAR(*a->addedMedianMs, 164.761647, 1e-9);
  EXPECT_NEAR(*a->addedP95Ms, 165.284816, 1e-9);
  EXPECT_NEAR(*a->loadRpm, 307.258775, 1e-6);
  EXPECT_NEAR(*a->idleRpm, 1966.343282, 1e-6);
  // 165 ms of added delay is C; 22 % of iperf3's datagrams lost is F, and sets the headline.
  EXPECT_EQ(a->delayGrade, Grade::kC);
  EXPECT_EQ(a->lossGrade, Grade::kF);
  EXPECT_EQ(a->grade, Grade::kF);
  EXPECT_EQ(a->gradeSetBy, GradeSource::kLoss);

  // 20 of 50 load probes were dropped at the full queue: a finding, not a doubt.
  EXPECT_EQ(a->loadProbes.sent, 50);
  EXPECT_EQ(a->loadProbes.lost, 20);
  EXPECT_EQ(a->loadProbes.received, 30);
  EXPECT_TRUE(a->confident());
  EXPECT_NEAR(*a->probeSharePercent, 0.4912, 1e-12);

  EXPECT_NEAR(*a->sentMbps, 9.998939, 1e-6);
  EXPECT_NEAR(*a->receivedMbps, 7.712458, 1e-6);
  EXPECT_NEAR(*a->lossPercent, 21.601382, 1e-6);
  EXPECT_NEAR(*a->jitterMs, 0.862399, 1e-6);
  EXPECT_NEAR(*a->standingQueueKB, 158.839669, 1e-6);

  // The iperf3 start came 3.002 s after the idle phase began.
  EXPECT_NEAR(a->idleLeadSeconds, 3.002037743, 1e-6);
}

// Per-second rows: the sender's rate from this machine, the receiver's from the far side's
// text for an upload and from this machine's own intervals for a download, each joined with
// the load probes sent in that second.
TEST(Analysis, IntervalsJoinedWithProbes) {
  auto up = analyzeReport(readFixture("bottleneck-upload.json"));
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(up->intervals.size(), 10u);
  const IntervalRow& first = up->intervals[0];
  EXPECT_EQ(first.startSeconds, 0);
  EXPECT_DOUBLE_EQ(first.endSeconds, 1.000163);
  EXPECT_NEAR(*first.sentMbps, 9.991972, 1e-6);
  EXPECT_DOUBLE_EQ(*first.receivedMbps, 7.81);
  EXPECT_DOUBLE_EQ(*first.lossPercent, 56.0 / 870 * 100);
  EXPECT_DOUBLE_EQ(*first.jitterMs, 0.378);
  EXPECT_EQ(first.rttSamples, 3);
  EXPECT_DOUBLE_EQ(*first.rttMedianMs, 131.451037);
  EXPECT_DOUBLE_EQ(*first.rttMaxMs, 190.925916);
  EXPECT_EQ(up->intervals[1].rttSamples, 0);  // every probe of that second was dropped
  EXPECT_FALSE(up->intervals[1].rttMedianMs);
  EXPECT_EQ(up->intervals[3].rttSamples, 5);
  EXPECT_DOUBLE_EQ(*up->intervals[3].rttMedianMs, 195.457377);
  EXPECT_EQ(up->receiverSide, ReceiverSide::kServerText);

  auto down = analyzeReport(readFixture("bottleneck-download.json"));
  ASSERT_TRUE(down.ok());
  ASSERT_EQ(down->intervals.size(), 10u);
  const IntervalRow& last = down->intervals[9];
  EXPECT_NEAR(*last.receivedMbps, 7.718477, 1e-6);
  EXPECT_NEAR(*last.lossPercent, 22.766571, 1e-6);
  EXPECT_NEAR(*last.jitterMs, 0.647777, 1e-6);
  EXPECT_DOUBLE_EQ(*last.sentMbps, 9.99);
  EXPECT_EQ(down->receiverSide, ReceiverSide::kThisMachine);
  int64_t joined = 0;
  for (const auto& row : down->intervals) joined += row.rttSamples;
  // One of the 24 probes was sent at 10.003 s, after iperf3's last interval ended.
  EXPECT_EQ(joined, 23);
}

// The P95 computed here is the report's own, for every real run.
TEST(Analysis, P95AgreesWithTheReport) {
  for (const char* name : {"bottleneck-upload.json", "bottleneck-download.json",
                           "loopback-upload.json", "loopback-slow-download.json"}) {
    const std::string text = readFixture(name);
    auto a = analyzeReport(text);
    ASSERT_TRUE(a.ok()) << name << ": " << a.error().message;
    const auto doc = Json::parse(text);
    EXPECT_EQ(a->load->p95Ms, doc["rtt"]["p95"].get<double>()) << name;
    EXPECT_EQ(a->idle->p95Ms, doc["idleRtt"]["p95"].get<double>()) << name;
    EXPECT_EQ(a->load->samples, doc["rtt"]["samples"].get<int64_t>()) << name;
  }
}

TEST(Analysis, NearestRankStatistics) {
  static const struct {
    std::vector<double> rtts;
    double median, p95;
  } kCases[] = {
      {{5}, 5, 5},
      {{2, 1}, 1, 2},
      {{3, 1, 2}, 2, 3},
      {{4, 3, 2, 1}, 2, 4},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 10, 19},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 10, 19},
  };
  for (const auto& c : kCases) {
    auto s = rttStats(c.rtts);
    ASSERT_TRUE(s) << c.rtts.size();
    EXPECT_EQ(s->medianMs, c.median) << c.rtts.size() << " samples";
    EXPECT_EQ(s->p95Ms, c.p95) << c.rtts.size() << " samples";
    EXPECT_EQ(s->samples, static_cast<int64_t>(c.rtts.size()));
  }
  EXPECT_FALSE(rttStats({}));
}

// The grade scale of public bufferbloat tests, on the added median delay.
TEST(Analysis, GradeBoundaries) {
  static const struct {
    double addedMs;
    const char* letter;
  } kCases[] = {{-3, "A+"}, {4.99, "A+"}, {5, "A"},   {29.99, "A"}, {30, "B"},  {59.9, "B"},
                {60, "C"},  {199.9, "C"}, {200, "D"}, {399.9, "D"}, {400, "F"}, {5000, "F"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(gradeLetter(gradeForAddedDelay(c.addedMs)), c.letter) << c.addedMs;
  }
}

// The loss grade's bounds belong to the better grade: 1 % lost is still A, 1.01 % is B.
TEST(Analysis, LossGradeBoundaries) {
  static const struct {
    double lossPercent;
    const char* letter;
  } kCases[] = {{0, "A+"},  {0.1, "A+"}, {0.11, "A"}, {1, "A"},   {1.01, "B"},  {2, "B"},
                {2.01, "C"}, {5, "C"},   {5.01, "D"}, {10, "D"},  {10.01, "F"}, {100, "F"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(gradeLetter(gradeForLoss(c.lossPercent)), c.letter) << c.lossPercent;
  }
}

// The headline grade is the worse of the delay grade and the loss grade, and says which set it;
// without iperf3's loss figure the delay grade stands alone.
TEST(Analysis, HeadlineGradeIsTheWorseOfDelayAndLoss) {
  static const struct {
    const char* file;
    std::optional<double> lossPercent;  // nothing: the summary's loss member removed
    Grade grade;
    std::optional<Grade> lossGrade;
    GradeSource setBy;
  } kCases[] = {
      {"loopback-upload.json", 0, Grade::kAPlus, Grade::kAPlus, GradeSource::kBoth},
      {"loopback-upload.json", 1.5, Grade::kB, Grade::kB, GradeSource::kLoss},
      {"loopback-upload.json", std::nullopt, Grade::kAPlus, std::nullopt, GradeSource::kDelay},
      {"bottleneck-upload.json", 0, Grade::kC, Grade::kAPlus, GradeSource::kDelay},
      {"bottleneck-upload.json", 4, Grade::kC, Grade::kC, GradeSource::kBoth},
      {"bottleneck-upload.json", 21.6, Grade::kF, Grade::kF, GradeSource::kLoss},
  };
  for (const auto& c : kCases) {
    const std::string name = std::string(c.file) + " " +
                             (c.lossPercent ? std::to_string(*c.lossPercent) : "without loss");
    auto a = analyzeReport(editedFixture(c.file, [&](Json& d) {
      Json& sum = d["rawIperf"]["end"]["sum"];
      if (c.lossPercent) {
        sum["lost_percent"] = *c.lossPercent;
      } else {
        sum.erase("lost_percent");
      }
    }));
    ASSERT_TRUE(a.ok()) << name;
    EXPECT_EQ(a->grade, c.grade) << name;
    EXPECT_EQ(a->lossGrade, c.lossGrade) << name;
    EXPECT_EQ(a->gradeSetBy, c.setBy) << name;
  }
}

// Too few answered probes in either phase, a noisy idle baseline and probes above 5 % of the
// target rate are reasons for doubt; probe loss, idle or under load, however heavy, is not: it is
// what the link did.
TEST(Analysis, Doubts) {
  auto keep = [](Json& list, size_t n) { list.erase(list.begin() + n, list.end()); };
  static const struct {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<DoubtKind> doubts;
  } kCases[] = {
      {"as measured", [](Json&) {}, {}},
      {"10 idle, 10 load samples",
       [&](Json& d) {
         keep(d["idleRttSamples"], 10);
         keep(d["rttSamples"], 10);
       },
       {}},
      {"9 idle samples",
       [&](Json& d) { keep(d["idleRttSamples"], 9); },
       {DoubtKind::kFewIdleSamples}},
      {"9 load samples", [&](Json& d) { keep(d["rttSamples"], 9); }, {DoubtKind::kFewLoadSamples}},
      {"60 % of the load probes lost",
       [](Json& d) {
         d["probe"]["lost"] = 15;
         d["probe"]["lossPercent"] = 60;
       },
       {}},
      {"idle loss above 5 %: the path's loss, not a doubt",
       [](Json& d) {
         d["idleProbe"]["sent"] = 16;
         d["idleProbe"]["lost"] = 1;
         d["idleProbe"]["lossPercent"] = 6.25;
       },
       {}},
      {"exactly 5 % idle loss", [](Json& d) { d["idleProbe"]["lossPercent"] = 5; }, {}},
      {"one slow idle probe", [](Json& d) { d["idleRttSamples"][3]["rttMs"] = 20; }, {}},
      {"two idle probes 6 ms slower",
       [](Json& d) {
         d["idleRttSamples"][3]["rttMs"] = 6.3;
         d["idleRttSamples"][4]["rttMs"] = 6.3;
       },
       {DoubtKind::kNoisyIdle}},
      {"two idle probes 4 ms slower",
       [](Json& d) {
         d["idleRttSamples"][3]["rttMs"] = 4.2;
         d["idleRttSamples"][4]["rttMs"] = 4.2;
       },
       {}},
      {"probes 9.8 % of the target rate",
       [](Json& d) { d["rawIperf"]["start"]["test_start"]["target_bitrate"] = 500000; },
       {DoubtKind::kProbesLoadTheLink}},
  };
  for (const auto& c : kCases) {
    auto a = analyzeReport(editedFixture("loopback-upload.json", c.edit));
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message;
    std::vector<DoubtKind> got;
    for (const auto& d : a->doubts) got.push_back(d.kind);
    EXPECT_EQ(got, c.doubts) << c.name;
    EXPECT_EQ(a->grade, Grade::kAPlus) << c.name;
  }
}

// The probes' 1228-byte packets five times a second, against the target rate.
TEST(Analysis, ProbeShareOfTheTargetRate) {
  static const struct {
    double targetBits;
    double percent;
    bool doubt;
  } kCases[] = {
      {25e6, 0.19648, false}, {1e6, 4.912, false},
      {982400, 5.0, false},   {900000, 5.457777777777778, true},
      {1e5, 49.12, true},
  };
  for (const auto& c : kCases) {
    auto a = analyzeReport(editedFixture("loopback-upload.json", [&](Json& d) {
      d["rawIperf"]["start"]["test_start"]["target_bitrate"] = c.targetBits;
    }));
    ASSERT_TRUE(a.ok());
    EXPECT_NEAR(*a->probeSharePercent, c.percent, 1e-9) << c.targetBits;
    EXPECT_EQ(!a->confident(), c.doubt) << c.targetBits;
  }
  auto slow = analyzeReport(readFixture("loopback-slow-download.json"));
  ASSERT_TRUE(slow.ok());
  ASSERT_EQ(slow->doubts.size(), 1u);
  EXPECT_EQ(slow->doubts[0].kind, DoubtKind::kProbesLoadTheLink);

  auto noTarget = analyzeReport(editedFixture("loopback-upload.json", [](Json& d) {
    d["rawIperf"]["start"]["test_start"].erase("target_bitrate");
  }));
  ASSERT_TRUE(noTarget.ok());
  EXPECT_FALSE(noTarget->probeSharePercent);
}

// Probes without an answer are placed where they were sent: between their answered neighbours,
// or on the 200 ms grid beyond the last one.
TEST(Analysis, ProbesWithoutAnAnswer) {
  auto a = analyzeReport(readFixture("bottleneck-upload.json"));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->idleLostTimes.empty());
  ASSERT_EQ(a->loadLostTimes.size(), 20u);
  // Probes 19 to 26 between 18 (sent at 0.601 s) and 27 (2.401 s).
  EXPECT_NEAR(a->loadLostTimes[0], 0.801, 0.001);
  EXPECT_NEAR(a->loadLostTimes[7], 2.201, 0.001);

  // The last three answered probes dropped as well: they follow the grid from probe 62.
  auto cut = analyzeReport(editedFixture("bottleneck-upload.json", [](Json& d) {
    d["rttSamples"].erase(d["rttSamples"].end() - 3, d["rttSamples"].end());
  }));
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->loadLostTimes.size(), 23u);
  EXPECT_NEAR(cut->loadLostTimes.back(), 9.401 + 3 * 0.2, 0.001);

  // Nothing answered under load: every probe on the grid from 0.2 s.
  auto none = analyzeReport(
      editedFixture("bottleneck-upload.json", [](Json& d) { d["rttSamples"] = Json::array(); }));
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->loadLostTimes.size(), 50u);
  EXPECT_NEAR(none->loadLostTimes[0], 0.2, 1e-9);
  EXPECT_NEAR(none->loadLostTimes[49], 10.0, 1e-9);
  EXPECT_FALSE(none->grade);
}

// A load median under the idle median (as on a quiet loopback) means no queue, not a
// negative one.
TEST(Analysis, NoNegativeQueue) {
  auto a = analyzeReport(readFixture("loopback-slow-download.json"));
  ASSERT_TRUE(a.ok());
  EXPECT_LT(*a->addedMedianMs, 0);
  EXPECT_EQ(a->standingQueueKB, 0);
}

// Idle samples are placed before the iperf3 start by the two recorded instants; without them,
// the idle phase ends one probe interval after its last probe.
TEST(Analysis, IdleLeadBeforeTheIperfStart) {
  auto lead = [](const std::function<void(Json&)>& edit) {
    auto a = analyzeReport(editedFixture("loopback-upload.json", edit));
    EXPECT_TRUE(a.ok());
    return a.ok() ? a->idleLeadSeconds : -1;
  };
  const auto doc = Json::parse(readFixture("loopback-upload.json"));
  const double lastIdle = doc["idleRttSamples"].back()["timeSeconds"].get<double>();
  EXPECT_NEAR(lead([](Json&) {}), 3.001, 0.01);
  EXPECT_DOUBLE_EQ(lead([](Json& d) { d["idleProbe"]["startedAt"] = "yesterday"; }),
                   lastIdle + 0.2);
  EXPECT_DOUBLE_EQ(lead([](Json& d) { d["iperfWindow"].erase("startedAt"); }), lastIdle + 0.2);
  EXPECT_DOUBLE_EQ(lead([](Json& d) {
                     d["idleProbe"].erase("startedAt");
                     for (auto& s : d["idleRttSamples"]) s["timeSeconds"] = -5;
                   }),
                   0.2);
}

TEST(Analysis, DamagedReports) {
  static const struct {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want;
  } kCases[] = {
      {"top level is a list", [](Json& d) { d = Json::array({d}); },
       "not a report: it has no \"schema\""},
      {"no schema", [](Json& d) { d.erase("schema"); }, "not a report: it has no \"schema\""},
      {"schema is a number", [](Json& d) { d["schema"] = 2; },
       "not a report: it has no \"schema\""},
      {"other schema", [](Json& d) { d["schema"] = "calvexa-iperf3-rtt/v2"; },
       "unknown report schema \"calvexa-iperf3-rtt/v2\" (this tool reads "
       "\"calvexa-iperf3-rtt/v1\")"},
      {"rawIperf a string", [](Json& d) { d["rawIperf"] = "{}"; },
       "damaged report: \"rawIperf\" is not an object"},
      {"samples null", [](Json& d) { d["rttSamples"] = nullptr; },
       "damaged report: \"rttSamples\" is not a list"},
      {"RTT as text", [](Json& d) { d["rttSamples"][2]["rttMs"] = "0.2"; },
       "damaged report: \"rttSamples\" element 3 has no valid \"timeSeconds\" and \"rttMs\""},
      {"negative RTT", [](Json& d) { d["idleRttSamples"][0]["rttMs"] = -1; },
       "damaged report: \"idleRttSamples\" element 1 has no valid \"timeSeconds\" and "
       "\"rttMs\""},
      {"RTT beyond any run", [](Json& d) { d["rttSamples"][0]["rttMs"] = 2e6; },
       "damaged report: \"rttSamples\" element 1 has no valid \"timeSeconds\" and \"rttMs\""},
      {"time beyond any run", [](Json& d) { d["rttSamples"][4]["timeSeconds"] = -1e7; },
       "damaged report: \"rttSamples\" element 5 has no valid \"timeSeconds\" and \"rttMs\""},
      {"negative rate",
       [](Json& d) { d["rawIperf"]["intervals"][0]["sum"]["bits_per_second"] = -1; },
       "damaged report: iperf3 interval 1 has no start, end or rate"},
      {"no probe counts", [](Json& d) { d["probe"].erase("lost"); },
       "damaged report: \"probe\" has no probe counts"},
      {"interval without rate",
       [](Json& d) { d["rawIperf"]["intervals"][1]["sum"].erase("bits_per_second"); },
       "damaged report: iperf3 interval 2 has no start, end or rate"},
      {"no status", [](Json& d) { d.erase("status"); }, "damaged report: no \"status\""},
      {"no load samples at all", [](Json& d) { d.erase("rttSamples"); },
       "damaged report: no \"rttSamples\""},
      {"idle samples not a list", [](Json& d) { d["idleRttSamples"] = 3; },
       "damaged report: \"idleRttSamples\" is not a list"},
  };
  for (const auto& c : kCases) {
    auto a = analyzeReport(editedFixture("loopback-upload.json", c.edit), Language::kEnglish);
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error().message, c.want) << c.name;
  }
  // A number too large for a double is not taken as infinity.
  std::string huge = readFixture("loopback-upload.json");
  const size_t at = huge.find("\"rttMs\": ") + 9;
  huge.replace(at, huge.find(',', at) - at, "1e999");
  EXPECT_FALSE(analyzeReport(huge).ok());

  // The same in Chinese, the default.
  auto chinese = analyzeReport(
      editedFixture("loopback-upload.json", [](Json& d) { d["rttSamples"][2]["rttMs"] = "0.2"; }));
  ASSERT_FALSE(chinese.ok());
  EXPECT_EQ(chinese.error().message,
            "报告已损坏：\"rttSamples\" 的第 3 个元素没有有效的 \"timeSeconds\" 和 \"rttMs\"");
}

// No document of the JSON test suite is a report; every one is refused without harm.
TEST(Analysis, ArbitraryJsonIsRefused) {
  const auto dir = std::filesystem::path(VANTOR_SHARED_TESTDATA) / "JSONTestSuite";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(analyzeReport(text).ok()) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(analyzeReport("", Language::kEnglish).error().message, "not a JSON document");
  EXPECT_EQ(analyzeReport(readFixture("not-json.json")).error().message, "不是 JSON 文档");
}

TEST(Analysis, IntervalText) {
  const std::string text =
      "Accepted connection from 198.18.0.1, port 56734\n"
      "[  5] local 198.18.0.6 port 43737 connected to 198.18.0.1 port 51751\n"
      "[ ID] Interval           Transfer     Bitrate         Jitter    Lost/Total Datagrams\n"
      "[  5]   0.00-1.00   sec   954 KBytes  7.81 Mbits/sec  0.378 ms  56/870 (6.4%)  \n"
      "[  5]   1.00-2.00   sec   943 KBytes  780 Kbits/sec  0.375 ms  0/0 (0%)  \n"
      "[  5]   2.00-3.00   sec  1.19 MBytes  10.0 Mbits/sec  1042  \n"
      "[  5]   3.00-4.00   sec  1.19 MBytes  1.5 Gbits/sec  1042  \n"
      "[  5]   4.00-5.00   sec  1.19 MBytes  10.0 Mbit/sec  1042  \n"
      "[  5]   5.00-6.00   sec  1.19 MBytes  10.0 Mbits/sec  0.1 ms  x/10  \n"
      "[  5]   0.00-10.16  sec  9.35 MBytes  7.71 Mbits/sec  0.862 ms  2250/10416 (22%)  "
      "receiver\n"
      "- - - - - - - - - - - - - - - - - - - - - - - - -\n"
      "[  5]   9.00-10.00  sec   940 KBytes  7.70 Mbits/sec  0.365 ms  239/1041 (23%)  \n";
  auto rows = parseIntervalText(text);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].startSeconds, 0);
  EXPECT_EQ(rows[0].endSeconds, 1);
  EXPECT_EQ(rows[0].mbps, 7.81);
  EXPECT_EQ(rows[0].jitterMs, 0.378);
  EXPECT_DOUBLE_EQ(*rows[0].lossPercent, 56.0 / 870 * 100);
  EXPECT_DOUBLE_EQ(rows[1].mbps, 0.78);
  EXPECT_FALSE(rows[1].lossPercent);  // no datagram, no share
  EXPECT_EQ(rows[2].mbps, 10);
  EXPECT_FALSE(rows[2].jitterMs);
  EXPECT_FALSE(rows[2].lossPercent);
  EXPECT_EQ(rows[3].mbps, 1500);
  EXPECT_TRUE(parseIntervalText("").empty());
}

// A program that sets a global locale with a decimal comma still reads iperf3's points.
TEST(Analysis, IntervalTextIgnoresTheGlobalLocale) {
  struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  const auto rows = parseIntervalText(
      "[  5]   1.50-2.00   sec   943 KBytes  7.81 Mbits/sec  0.378 ms  56/870 (6.4%)\n");
  std::locale::global(previous);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].startSeconds, 1.5);
  EXPECT_EQ(rows[0].endSeconds, 2);
  EXPECT_EQ(rows[0].mbps, 7.81);
  EXPECT_EQ(rows[0].jitterMs, 0.378);
}

TEST(Analysis, UtcInstants) {
  static const struct {
    const char* text;
    std::optional<double> seconds;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-17T02:42:12Z", 1797475332},
      {"2026-12-17T02:42:12.5Z", 1797475332.5},
      {"2000-02-29T23:59:59.25Z", 951868799.25},
      {"2026-12-17T02:42:12", std::nullopt},
      {"2026-12-17 02:42:12Z", std::nullopt},
      {"2026-13-17T02:42:12Z", std::nullopt},
      {"2026-12-17T02:42:12.Z", std::nullopt},
      {"2026-12-17T02:42:12.1234567890Z", std::nullopt},
      {"2026-12-17T02:42:1xZ", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto got = parseUtcInstant(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-6) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantor::report
