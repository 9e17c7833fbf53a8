// A run's analysis in plain words, in Chinese or English: the verdict first (what the link did
// and its grade), then what the report lacks and why, then how sure the figures are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"

namespace vantor::report {

// `zh` or `en`, whichever `language` asks for.
inline const char* inLanguage(Language language, const char* zh, const char* en) {
  return language == Language::kChinese ? zh : en;
}

// What the grade means for the queue ("排队严重" / "heavy queueing").
std::string_view gradePhrase(Grade grade, Language language);

// What the loss grade means ("丢包很严重" / "very heavy loss").
std::string_view lossPhrase(Grade grade, Language language);

// The name of a diagnosis kind ("限速器丢包" / "policing").
std::string_view diagnosisName(DiagnosisKind kind, Language language);

// The diagnosis in words: one line with its kind, the limiting rate and what to do, then one line
// per piece of evidence, for example "诊断： 限速（限速器直接丢包），约 4.9 Mbps：把码率降到…"
// and "  依据： …". Empty for a
// run without a diagnosis.
std::vector<std::string> diagnosisLines(const RunAnalysis& a, Language language);

// How the run ended, in a few words for a table ("完成", "负载中取消" / "completed", ...).
std::string_view kindLabel(RunKind kind, Language language);

// "上传" / "upload", "下载" / "download"; another direction text unchanged.
std::string directionWord(const std::string& direction, Language language);

// The verdict in one sentence, for example
// "10 Mbps 上传：收到 7.7 Mbps（丢包 22 %）；负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟
// C）：丢包极其严重。": the headline grade, which of the delay and loss grades set it, and what
// it means. A run without a loss figure is graded on its delay alone and says so by its phrase.
// Runs that did not complete or have no RTT say so, and that there is no grade.
std::string verdictHeadline(const RunAnalysis& a, Language language);

// Further sentences: findings about the link beyond the headline (probe loss idle and under
// load), and for an incomplete report what it lacks and why, quoting the report's own error
// texts (and saying what iperf3's common errors among them mean: iperf_errors.h). Empty
// when there is nothing to add.
std::vector<std::string> verdictDetails(const RunAnalysis& a, Language language);

// One reason to doubt the figures, as a phrase ("空载样本只有 8 个（少于 10 个）").
std::string doubtText(const Doubt& doubt, Language language);

// "可信度： 正常（…）。" or "可信度： 低（reason；reason）。" (English "confidence: ..."). Empty
// for a run without RTT in either phase and without doubts: there are no figures to be sure of.
std::string confidenceLine(const RunAnalysis& a, Language language);

}  // namespace vantor::report
