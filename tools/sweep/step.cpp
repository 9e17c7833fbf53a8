// Reading a step's report: the report tool's analysis, reduced to what the sweep decides on.
#include "step.h"

#include "report/analysis.h"
#include "report/verdict.h"

namespace vantor::sweep {
namespace {

StepReading readingOf(const report::RunAnalysis& a) {
  StepReading r;
  r.receivedMbps = a.receivedMbps;
  r.lossPercent = a.lossPercent;
  r.idleMedianMs = a.idle->medianMs;
  r.loadMedianMs = a.load->medianMs;
  r.addedDelayMs = *a.addedMedianMs;
  r.grade = std::string(report::gradeLetter(*a.grade));
  return r;
}

// A run that did not complete, or has no RTT in one phase, has no grade to decide on; its
// verdict says why.
Result<StepReading> readingOrWhy(Result<report::RunAnalysis> analysis) {
  if (!analysis) return Error("报告无法分析：" + analysis.error().message);
  if (analysis->kind != report::RunKind::kCompleted || !analysis->grade) {
    return Error("报告无法分析：" + report::verdictHeadline(*analysis, report::Language::kChinese));
  }
  return readingOf(*analysis);
}

}  // namespace

Result<StepReading> readStep(std::string_view text) {
  return readingOrWhy(report::analyzeReport(text));
}

Result<StepReading> readStepFile(const std::string& path) {
  return readingOrWhy(report::analyzeReportFile(path));
}

}  // namespace vantor::sweep
