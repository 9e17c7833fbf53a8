// Command line of vantor-report: options, gathering and reading the files, choosing the output.
#include "report_tool.h"

#include <optional>

#include "analysis.h"
#include "html.h"
#include "platform/args.h"
#include "platform/files.h"
#include "render.h"
#include "report_files.h"
#include "runs.h"
#include "verdict.h"

namespace vantor::report {
namespace {

// Drives the whole command: it parses options, expands names into files, analyses them, and writes
// text, JSON, a picture or a page. Messages go to err and results to out or to new files. A file
// that fails does not stop the others; its error stays in the list of outcomes, which the JSON and
// HTML forms receive in full. The exit status gathers in allGood, while wrong options end the run
// early with 2.
constexpr const char* kUsageChinese =
    "用法：vantor-report [--lang zh|en] [--json] 文件或文件夹...\n"
    "      vantor-report [--svg 图片.svg] [--html 网页.html] 文件或文件夹...\n"
    "解读 vantor-probe 的报告：先给结论（负载下增加的延迟和丢包，等级 A+ 到 F）和诊断（限制\n"
    "链路的是什么及其依据），再说明缺少什么、可信度如何，然后是空载和负载下的 RTT、iperf3\n"
    "每秒吞吐和常驻队列。多份报告时按时间列出每次测试，并按角色和目标码率给出分布。\n"
    "  --lang zh|en     输出语言，默认中文（zh）\n"
    "  --json           以 JSON 输出分析结果\n"
    "  --svg 图片.svg    把一次测试（或多次测试的对比）画成 SVG 图片，写入新文件\n"
    "  --html 网页.html  把所有测试写成一个独立的网页（不联网、不含脚本），写入新文件\n";

constexpr const char* kUsageEnglish =
    "usage: vantor-report [--lang zh|en] [--json] FILE|FOLDER...\n"
    "       vantor-report [--svg OUT.svg] [--html OUT.html] FILE|FOLDER...\n"
    "Explains vantor-probe reports: the verdict first (the delay added under load and the loss,\n"
    "graded A+ to F) and the diagnosis (what limits the path, with its evidence), what the report\n"
    "lacks and how sure the figures are, then RTT idle and under load, the iperf3 seconds and the\n"
    "standing queue. With several reports, one line per run in time order and the spread per role\n"
    "and target rate.\n"
    "  --lang zh|en     language of the output, Chinese (zh) by default\n"
    "  --json           print the analysis as JSON\n"
    "  --svg OUT.svg    draw one run (or several runs side by side) into the new file OUT.svg\n"
    "  --html OUT.html  write every run into one self-contained page (no network, no script),\n"
    "                   the new file OUT.html\n";

// Returns the exit status so that callers can print and leave in one statement.
int usageError(std::ostream& err, Language language, const std::string& message) {
  err << "vantor-report: " << message << "\n"
      << (language == Language::kChinese ? kUsageChinese : kUsageEnglish);
  return 2;
}

// Writes `text` to the new file `path`; never replaces an existing file, a report above all.
bool writeOutput(const std::string& path, const std::string& text, const char* what,
                 std::ostream& err) {
  if (auto failed = writeNewFile(path, text, 0644); !failed.ok()) {
    err << "vantor-report: " << what << failed.error().message << "\n";
    return false;
  }
  return true;
}

}  // namespace

int runReportTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The language comes first, so that every later message is in it.
  Language language = Language::kChinese;
  // Writing i + 1 < size, rather than i < size - 1, avoids unsigned wrap-around when args is
  // empty. With "--csv --lang en" the complaint about --csv is already in English.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--lang" && args[i + 1] == "en") language = Language::kEnglish;
  }

  bool json = false;
  std::optional<std::string> svgPath, htmlPath;
  std::vector<std::string> names;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The empty check protects arg[0]. A lone "-" is taken as a file name, not as standard input.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      names.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--lang") {
      // Checks the value and steps over it; the language itself was set by the loop above.
      if (i + 1 >= args.size() || (args[i + 1] != "zh" && args[i + 1] != "en")) {
        return usageError(err, language,
                          inLanguage(language, "--lang 只能是 zh 或 en", "--lang takes zh or en"));
      }
      ++i;
    } else if (arg == "--svg" || arg == "--html") {
      if (i + 1 >= args.size()) {
        return usageError(err, language,
                          arg + inLanguage(language, " 需要输出文件名", " needs an output file"));
      }
      (arg == "--svg" ? svgPath : htmlPath) = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      // Takes effect where it stands: an error in an earlier option wins, later arguments are not
      // looked at.
      out << (language == Language::kChinese ? kUsageChinese : kUsageEnglish);
      return 0;
    } else {
      return usageError(err, language, inLanguage(language, "未知选项 ", "unknown option ") + arg);
    }
  }
  if (names.empty()) {
    return usageError(err, language,
                      inLanguage(language, "没有给出报告文件", "no report file given"));
  }

  bool allGood = true;
  const NamedFiles named = namedReportFiles(names, programExpandsWildcards(), language);
  for (const auto& [name, why] : named.errors) {
    err << name << (language == Language::kChinese ? "： " : ": ") << why << "\n";
    allGood = false;
  }
  std::vector<FileOutcome> outcomes;
  size_t analysed = 0;
  for (const auto& file : named.files) {
    FileOutcome outcome{file, std::nullopt, {}};
    if (auto analysis = analyzeReportFile(file, language)) {
      // analysed counts successes only, since outcomes also holds the failures and its size can't
      // tell one run from several.
      outcome.analysis = std::move(*analysis);
      ++analysed;
    } else {
      outcome.error = analysis.error().message;
      err << file << (language == Language::kChinese ? "： " : ": ") << outcome.error << "\n";
      allGood = false;
    }
    outcomes.push_back(std::move(outcome));
  }

  if (svgPath || htmlPath) {
    // Leaves before anything is written, so no empty picture or page is created.
    if (analysed == 0) return 1;
    if (svgPath) {
      // The choice goes by analysed runs: one report beside a damaged file still gets the detailed
      // picture. The single run is fetched through runsInTimeOrder because the damaged file may
      // stand first in outcomes.
      const std::string svg =
          analysed == 1 ? renderSvg(*runsInTimeOrder(outcomes).front()->analysis, language)
                        : renderRunsSvg(outcomes, language);
      // writeOutput stands left of && on purpose: with allGood first, an earlier failure would
      // short-circuit and the picture would not be written.
      allGood =
          writeOutput(*svgPath, svg,
                      inLanguage(language, "无法写入图片： ", "cannot write the picture: "), err) &&
          allGood;
    }
    // Tried even when the picture could not be written; either failure leads to status 1.
    if (htmlPath) {
      allGood =
          writeOutput(*htmlPath, renderHtml(outcomes, language),
                      inLanguage(language, "无法写入网页： ", "cannot write the page: "), err) &&
          allGood;
    }
    if (json) out << formatJson(outcomes, language);
    return allGood ? 0 : 1;
  }
  if (json) {
    // Printed even if nothing could be analysed, so that a script finds the errors in the
    // document.
    out << formatJson(outcomes, language);
    return allGood ? 0 : 1;
  }
  size_t shown = 0;
  for (const auto& o : outcomes) {
    if (!o.analysis) continue;
    // Puts a blank line between runs, with none before the first; skipped failures leave no gap.
    if (shown++ > 0) out << "\n";
    out << formatAnalysis(o.file, *o.analysis, language);
  }
  // One good report beside a damaged file prints no tables, as there is nothing to compare.
  if (analysed > 1) {
    out << "\n" << formatTable(runTable(outcomes, language));
    out << "\n" << formatTable(spreadTable(outcomes, language));
  }
  return allGood ? 0 : 1;
}

}  // namespace vantor::report
