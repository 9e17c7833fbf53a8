// The verdict sentences of a run in Chinese and English.
#include "verdict.h"

#include "iperf_errors.h"
#include "text.h"

namespace vantor::report {
namespace {

// A text of the report quoted: “…” in Chinese, "..." in English.
std::string quote(const std::string& text, Language language) {
  return language == Language::kChinese ? "“" + text + "”" : "\"" + text + "\"";
}

// `quoted` closed as a sentence: a full stop unless the quoted text ends in one.
std::string sentence(const std::string& quoted, const std::string& inner, Language language) {
  for (const char* stop : {"。", ".", "！", "!", "？", "?"}) {
    if (inner.ends_with(stop)) return quoted;
  }
  return quoted + (language == Language::kChinese ? "。" : ".");
}

// "10 Mbps 上传" / "10 Mbps upload", or the direction alone when the target rate is unknown.
std::string testName(const RunAnalysis& a, Language language) {
  const std::string dir = directionWord(a.direction, language);
  if (!a.targetMbps) {
    return dir + inLanguage(language, "（目标码率未知）", " (target rate unknown)");
  }
  return format("%g Mbps ", *a.targetMbps) + dir;
}

// "收到 7.7 Mbps（丢包 22 %）" / "received 7.7 Mbps (22 % lost)"; empty without a received rate.
std::string throughputPart(const RunAnalysis& a, Language language) {
  if (!a.receivedMbps) return "";
  std::string out =
      inLanguage(language, "收到 ", "received ") + mbpsText(*a.receivedMbps) + " Mbps";
  if (a.lossPercent) {
    out += language == Language::kChinese ? "（丢包 " + percentText(*a.lossPercent) + " %）"
                                          : " (" + percentText(*a.lossPercent) + " % lost)";
  }
  return out;
}

// "负载下 RTT 增加 165 ms" / "under load the RTT rose by 165 ms".
std::string risePart(const RunAnalysis& a, Language language) {
  const double added = *a.addedMedianMs;
  // A figure that prints as 0.0 or below is no rise.
  if (added < 0.05) {
    return language == Language::kChinese
               ? "负载下 RTT 没有增加（" + msText(added) + " ms）"
               : "under load the RTT did not rise (" + msText(added) + " ms)";
  }
  return language == Language::kChinese ? "负载下 RTT 增加 " + msText(added) + " ms"
                                        : "under load the RTT rose by " + msText(added) + " ms";
}

// The rise and the grade: "负载下 RTT 增加 165 ms，等级 C：排队严重" for a run graded on its
// delay alone, "负载下 RTT 增加 165 ms；等级 F（由丢包决定，延迟 C）：丢包极其严重" where the
// loss grade counts too.
std::string delayPart(const RunAnalysis& a, Language language) {
  const bool zh = language == Language::kChinese;
  const std::string letter(gradeLetter(*a.grade));
  const std::string rise = risePart(a, language);
  if (!a.lossGrade) {
    const std::string phrase(gradePhrase(*a.grade, language));
    return zh ? rise + "，等级 " + letter + "：" + phrase
              : rise + ": grade " + letter + ", " + phrase;
  }
  const std::string delay(gradeLetter(*a.delayGrade));
  const std::string loss(gradeLetter(*a.lossGrade));
  std::string why, phrase;
  switch (a.gradeSetBy.value_or(GradeSource::kDelay)) {
    case GradeSource::kDelay:
      why = zh ? "由延迟决定，丢包 " + loss : "set by delay; loss " + loss;
      phrase = gradePhrase(*a.delayGrade, language);
      break;
    case GradeSource::kLoss:
      why = zh ? "由丢包决定，延迟 " + delay : "set by loss; delay " + delay;
      phrase = lossPhrase(*a.lossGrade, language);
      break;
    case GradeSource::kBoth:
      why = zh ? "延迟和丢包都是 " + letter : "delay and loss both " + letter;
      phrase = std::string(gradePhrase(*a.delayGrade, language)) + (zh ? "，" : ", ") +
               std::string(lossPhrase(*a.lossGrade, language));
      break;
  }
  return zh ? rise + "；等级 " + letter + "（" + why + "）：" + phrase
            : rise + "; grade " + letter + " (" + why + "): " + phrase;
}

std::string idleOnly(const RunAnalysis& a, Language language) {
  const RttStats& s = *a.idle;
  return language == Language::kChinese ? "空载 RTT 中位数 " + msText(s.medianMs) + " ms（" +
                                              std::to_string(s.samples) + " 个样本）"
                                        : "idle RTT median " + msText(s.medianMs) + " ms (" +
                                              std::to_string(s.samples) + " samples)";
}

// Why a phase has no RTT, from the report's own text where it has one.
std::string noRttReason(const PhaseProbes& p, Language language) {
  if (!p.error.empty())
    return inLanguage(language, "报告：", "the report says ") + quote(p.error, language);
  if (p.sent > 0) {
    return language == Language::kChinese
               ? std::to_string(p.sent) + " 个探针都没有回显"
               : "none of its " + std::to_string(p.sent) + " probes was answered";
  }
  return inLanguage(language, "没有发出探针", "no probe was sent");
}

}  // namespace

std::string_view gradePhrase(Grade grade, Language language) {
  switch (grade) {
    case Grade::kAPlus:
      return inLanguage(language, "几乎不排队", "almost no queueing");
    case Grade::kA:
      return inLanguage(language, "排队很少", "little queueing");
    case Grade::kB:
      return inLanguage(language, "有一些排队", "some queueing");
    case Grade::kC:
      return inLanguage(language, "排队严重", "heavy queueing");
    case Grade::kD:
      return inLanguage(language, "排队很严重", "very heavy queueing");
    case Grade::kF:
      return inLanguage(language, "排队极其严重", "extreme queueing");
  }
  return "";
}

std::string_view lossPhrase(Grade grade, Language language) {
  switch (grade) {
    case Grade::kAPlus:
      return inLanguage(language, "几乎不丢包", "almost no loss");
    case Grade::kA:
      return inLanguage(language, "丢包很少", "little loss");
    case Grade::kB:
      return inLanguage(language, "有一些丢包", "some loss");
    case Grade::kC:
      return inLanguage(language, "丢包严重", "heavy loss");
    case Grade::kD:
      return inLanguage(language, "丢包很严重", "very heavy loss");
    case Grade::kF:
      return inLanguage(language, "丢包极其严重", "extreme loss");
  }
  return "";
}

std::string_view diagnosisName(DiagnosisKind kind, Language language) {
  switch (kind) {
    case DiagnosisKind::kHealthy:
      return inLanguage(language, "链路良好", "healthy");
    case DiagnosisKind::kQueueing:
      return inLanguage(language, "排队（缓冲区过大）", "queueing (bufferbloat)");
    case DiagnosisKind::kPolicing:
      return inLanguage(language, "限速（限速器直接丢包）", "policing (a rate limiter drops)");
    case DiagnosisKind::kSmallBuffer:
      return inLanguage(language, "带宽不足，缓冲区很小", "short of capacity, small buffer");
    case DiagnosisKind::kRandomLoss:
      return inLanguage(language, "随机丢包", "random loss");
    case DiagnosisKind::kUnstable:
      return inLanguage(language, "不稳定", "unstable");
    case DiagnosisKind::kUnknown:
      return inLanguage(language, "无法判断", "unknown");
  }
  return "";
}

std::vector<std::string> diagnosisLines(const RunAnalysis& a, Language language) {
  if (!a.diagnosis) return {};
  const bool zh = language == Language::kChinese;
  const Diagnosis& d = *a.diagnosis;
  std::string head =
      (zh ? "诊断： " : "diagnosis: ") + std::string(diagnosisName(d.kind, language));
  if (d.rateMbps) {
    head += zh ? "，约 " + mbpsText(*d.rateMbps) + " Mbps"
               : ", about " + mbpsText(*d.rateMbps) + " Mbps";
  }
  const std::string rate = d.rateMbps ? mbpsText(*d.rateMbps) + " Mbps" : "";
  std::string advice;
  switch (d.kind) {
    case DiagnosisKind::kHealthy:
      advice = inLanguage(language, "这个码率可以放心使用", "this rate is safe to use");
      break;
    case DiagnosisKind::kQueueing:
      advice = zh ? (rate.empty() ? "降低码率" : "把码率降到 " + rate + " 以下") +
                        "，或在路由器上启用 SQM（fq_codel / cake）"
                  : (rate.empty() ? "lower the bitrate" : "keep the bitrate below " + rate) +
                        ", or enable SQM (fq_codel / cake) on the router";
      break;
    case DiagnosisKind::kPolicing:
      advice = zh ? "把码率降到 " + rate + " 以下，或向运营商反映限速"
                  : "keep the bitrate below " + rate + ", or take the cap up with the ISP";
      break;
    case DiagnosisKind::kSmallBuffer:
      advice = zh ? "链路容量约 " + rate + "，把码率降到它以下"
                  : "the link carries about " + rate + ": keep the bitrate below it";
      break;
    case DiagnosisKind::kRandomLoss:
      advice =
          inLanguage(language, "降低码率没有用：用 FEC 或重传（如 SRT）保护视频，或换个时段再测",
                     "a lower bitrate will not help: protect the video with FEC or "
                     "retransmission (such as SRT), or measure at another hour");
      break;
    case DiagnosisKind::kUnstable:
      advice = inLanguage(language, "换个时段、用有线网络或关闭本机其他任务后再测",
                          "measure again at another hour, on a wired link, or with the machine "
                          "otherwise idle");
      break;
    case DiagnosisKind::kUnknown:
      break;
  }
  if (!advice.empty()) head += (zh ? "：" : ": ") + advice;
  std::vector<std::string> lines{head + (zh ? "。" : ".")};
  for (const auto& e : d.evidence) {
    lines.push_back((zh ? "  依据： " : "  evidence: ") + e + (zh ? "。" : "."));
  }
  return lines;
}

std::string_view kindLabel(RunKind kind, Language language) {
  switch (kind) {
    case RunKind::kCompleted:
      return inLanguage(language, "完成", "completed");
    case RunKind::kCancelledConnecting:
      return inLanguage(language, "连接时取消", "cancelled connecting");
    case RunKind::kCancelledIdle:
      return inLanguage(language, "基线时取消", "cancelled in idle");
    case RunKind::kCancelledLoad:
      return inLanguage(language, "负载中取消", "cancelled under load");
    case RunKind::kIperfFailed:
      return inLanguage(language, "iperf3 失败", "iperf3 failed");
  }
  return "";
}

std::string directionWord(const std::string& direction, Language language) {
  if (direction == "upload") return inLanguage(language, "上传", "upload");
  if (direction == "download") return inLanguage(language, "下载", "download");
  return direction;
}

std::string verdictHeadline(const RunAnalysis& a, Language language) {
  const bool zh = language == Language::kChinese;
  const std::string end = zh ? "。" : ".";
  switch (a.kind) {
    case RunKind::kCancelledConnecting:
      return inLanguage(
          language, "测试在连接 UDP 探针时被取消，没有测量结果。",
          "The run was cancelled while the UDP probes connected: nothing was measured.");
    case RunKind::kCancelledIdle: {
      std::string out = inLanguage(language, "测试在测量空载基线时被取消",
                                   "The run was cancelled during the idle baseline");
      if (a.idle) out += (zh ? "：只有" : ": only the ") + idleOnly(a, language);
      return out + inLanguage(language, "，无法评级。", "; no grade.");
    }
    case RunKind::kCancelledLoad: {
      std::string out = zh ? "测试在 iperf3 运行" : "The run was cancelled";
      if (a.iperfSeconds) {
        out += zh ? " " + format("%.1f", *a.iperfSeconds) + " 秒后"
                  : " after " + format("%.1f", *a.iperfSeconds) + " s of iperf3";
      } else {
        out += zh ? "时" : " while iperf3 ran";
      }
      out += inLanguage(language, "被取消", "");
      if (a.grade) {
        return out + (zh ? "；已测部分：" : "; as far as it went, ") + delayPart(a, language) + end;
      }
      return out + inLanguage(language, "，无法评级。", "; no grade.");
    }
    case RunKind::kIperfFailed: {
      std::string out = inLanguage(language, "iperf3 测试失败", "iperf3 failed");
      if (const std::string t = throughputPart(a, language); !t.empty()) {
        out += (zh ? "（" : " (") + t + (zh ? "）" : ")");
      }
      return out + inLanguage(language, "，无法评级。", "; no grade.");
    }
    case RunKind::kCompleted:
      break;
  }
  std::string out = testName(a, language) + (zh ? "：" : ": ");
  const std::string t = throughputPart(a, language);
  if (!t.empty()) out += t + (zh ? "；" : "; ");
  if (a.grade) return out + delayPart(a, language) + end;
  return out + inLanguage(language, "没有 RTT，无法评级。", "no RTT, no grade.");
}

std::vector<std::string> verdictDetails(const RunAnalysis& a, Language language) {
  const bool zh = language == Language::kChinese;
  std::vector<std::string> lines;
  if (!a.runError.empty()) {
    lines.push_back(sentence(
        inLanguage(language, "报告的错误：", "the report's error: ") + quote(a.runError, language),
        a.runError, language));
  }
  const bool iperfRan =
      a.kind != RunKind::kCancelledConnecting && a.kind != RunKind::kCancelledIdle;
  if (!iperfRan) {
    lines.push_back(
        inLanguage(language, "iperf3 没有启动，所以没有吞吐数据，也没有负载下的 RTT。",
                   "iperf3 never started: there is no throughput and no RTT under load."));
  } else if (!a.hasIperfReport) {
    lines.push_back(inLanguage(language, "iperf3 没有留下有效的测试报告，所以没有吞吐数据。",
                               "iperf3 left no valid test report: there is no throughput."));
  } else if (!a.iperfError.empty() && a.runError.find(a.iperfError) == std::string::npos) {
    lines.push_back(sentence(inLanguage(language, "iperf3 自己的错误：", "iperf3's own error: ") +
                                 quote(a.iperfError, language),
                             a.iperfError, language));
  }
  const std::string why = explainIperfError(a.runError + "\n" + a.iperfError, language);
  if (!why.empty()) lines.push_back(why);
  if (a.kind == RunKind::kIperfFailed && a.load) {
    lines.push_back(inLanguage(language,
                               "iperf3 失败时链路不一定有负载，这些探针的 RTT 不能说明排队。",
                               "a failed iperf3 may not have loaded the link: these probes say "
                               "nothing about a queue."));
  }

  if (!a.probeSessionOpened) {
    if (a.kind != RunKind::kCancelledConnecting || !a.loadProbes.error.empty()) {
      lines.push_back((zh ? "UDP 探针会话没有建立（" : "the UDP probe session was not opened (") +
                      noRttReason(a.loadProbes, language) +
                      inLanguage(language, "），所以没有空载基线，也没有负载下的 RTT。",
                                 "), so there is no idle baseline and no RTT under load."));
    }
  } else {
    if (!a.idle) {
      lines.push_back((zh ? "空载基线没有 RTT（" : "the idle baseline has no RTT (") +
                      noRttReason(a.idleProbes, language) + (zh ? "）。" : ")."));
    }
    if (!a.load && iperfRan) {
      lines.push_back((zh ? "负载下没有 RTT（" : "there is no RTT under load (") +
                      noRttReason(a.loadProbes, language) + (zh ? "）。" : ")."));
    }
  }

  // Probes lost without load are the path's own loss, not a doubt about the figures.
  if (a.idle && a.idleProbes.lost > 0 && a.idleProbes.sent > 0) {
    const std::string share =
        percentText(100.0 * static_cast<double>(a.idleProbes.lost) / a.idleProbes.sent);
    lines.push_back(zh ? "空载时探针丢失 " + share + " %（" + std::to_string(a.idleProbes.sent) +
                             " 个中 " + std::to_string(a.idleProbes.lost) +
                             " 个没有回显）：没有负载时链路也丢包。这是链路的表现，不降低可信度。"
                       : "without load " + share + " % of the probes got no answer (" +
                             std::to_string(a.idleProbes.lost) + " of " +
                             std::to_string(a.idleProbes.sent) +
                             "): the path loses packets without load. That is what the link did; "
                             "it does not lower the confidence.");
  }
  // Probes lost under load are part of what the link did.
  if (a.load && a.loadProbes.lost > 0 && a.loadProbes.lossPercent) {
    const std::string share = percentText(*a.loadProbes.lossPercent);
    const bool queueFull =
        a.lossPercent && *a.lossPercent >= 1 && a.delayGrade && *a.delayGrade >= Grade::kB;
    if (zh) {
      std::string line = "负载下探针丢失 " + share + " %（" + std::to_string(a.loadProbes.sent) +
                         " 个中 " + std::to_string(a.loadProbes.lost) + " 个没有回显）";
      line += queueFull
                  ? "：队列满时探针和 iperf3 的数据报一样被丢弃。这是链路的表现，不降低可信度。"
                  : "。这是链路的表现，不降低可信度。";
      lines.push_back(line);
    } else {
      std::string line = "under load " + share + " % of the probes got no answer (" +
                         std::to_string(a.loadProbes.lost) + " of " +
                         std::to_string(a.loadProbes.sent) + ")";
      line += queueFull ? ": a full queue drops probes as it drops iperf3's datagrams. That is "
                          "what the link did; it does not lower the confidence."
                        : ". That is what the link did; it does not lower the confidence.";
      lines.push_back(line);
    }
  }
  return lines;
}

std::string doubtText(const Doubt& d, Language language) {
  const bool zh = language == Language::kChinese;
  const std::string count = std::to_string(d.count);
  const std::string of = std::to_string(d.of);
  switch (d.kind) {
    case DoubtKind::kFewIdleSamples:
      return zh ? "空载样本只有 " + count + " 个（少于 " + of + " 个）"
                : "only " + count + " idle samples (fewer than " + of + ")";
    case DoubtKind::kFewLoadSamples:
      return zh ? "负载下只有 " + count + " 个样本（少于 " + of + " 个）"
                : "only " + count + " samples under load (fewer than " + of + ")";
    case DoubtKind::kNoisyIdle:
      return zh ? "空载基线不平稳：P90 比中位数高 " + msText(d.value) + " ms"
                : "the idle baseline is not quiet: its P90 is " + msText(d.value) +
                      " ms above its median";
    case DoubtKind::kProbesLoadTheLink:
      return zh ? "探针本身占目标码率的 " + format("%.1f", d.value) +
                      " %（超过 5 %），会给链路加负载"
                : "the probes are " + format("%.1f", d.value) +
                      " % of the target rate (above 5 %): they load the link themselves";
    case DoubtKind::kPartialLoad: {
      std::string out =
          zh ? "测试被取消，iperf3 只运行了 " + format("%.1f", d.value) + " 秒"
             : "the run was cancelled after " + format("%.1f", d.value) + " s of iperf3";
      if (d.of > 0) out += zh ? "（计划 " + of + " 秒）" : " (of " + of + " s)";
      return out;
    }
  }
  return "";
}

std::string confidenceLine(const RunAnalysis& a, Language language) {
  const bool zh = language == Language::kChinese;
  if (!a.doubts.empty()) {
    std::string out = zh ? "可信度： 低（" : "confidence: low (";
    for (size_t i = 0; i < a.doubts.size(); ++i) {
      out += (i == 0 ? "" : zh ? "；" : "; ") + doubtText(a.doubts[i], language);
    }
    return out + (zh ? "）。" : ").");
  }
  if (!a.grade) return "";
  std::string out = zh ? "可信度： 正常（空载 " + std::to_string(a.idle->samples) + " 个、负载下 " +
                             std::to_string(a.load->samples) + " 个样本，空载基线平稳"
                       : "confidence: normal (" + std::to_string(a.idle->samples) + " idle and " +
                             std::to_string(a.load->samples) +
                             " loaded samples, a quiet idle baseline";
  if (a.probeSharePercent) {
    out += zh ? "，探针只占目标码率的 " + format("%.2f", *a.probeSharePercent) + " %"
              : ", probes " + format("%.2f", *a.probeSharePercent) + " % of the target rate";
  }
  return out + (zh ? "）。" : ").");
}

}  // namespace vantor::report
