// Reading a step's report: the report tool's analysis, reduced to what the sweep decides on.
#include "step.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis.h"

namespace vantor::sweep {
namespace {

// Reports larger than this are not read: a run of 60 seconds writes well under 1 MiB.
constexpr std::uintmax_t kMaxReportBytes = 64u << 20;

// The grades of public bufferbloat tests for the delay a load adds.
std::string gradeFor(double addedMs) {
  if (addedMs < 5) return "A+";
  if (addedMs < 30) return "A";
  if (addedMs < 60) return "B";
  if (addedMs < 200) return "C";
  if (addedMs < 400) return "D";
  return "F";
}

}  // namespace

Result<StepReading> readStep(std::string_view text) {
  auto analysis = report::analyzeReport(text);
  if (!analysis) return Error("报告无法分析：" + analysis.error().message);
  const report::RunAnalysis& a = *analysis;
  StepReading r;
  r.receivedMbps = a.achievedMbps;
  r.lossPercent = a.lossPercent;
  r.idleMedianMs = a.idle.medianMs;
  r.loadMedianMs = a.load.medianMs;
  r.addedDelayMs = a.addedMedianMs;
  r.grade = gradeFor(a.addedMedianMs);
  return r;
}

Result<StepReading> readStepFile(const std::string& path) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxReportBytes) return Error("无法读取报告 " + path);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return Error("无法读取报告 " + path);
  return readStep(text.str());
}

}  // namespace vantor::sweep
