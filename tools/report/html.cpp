// The HTML page of one or many runs.
#include "html.h"

#include "runs.h"
#include "text.h"
#include "verdict.h"

namespace vantor::report {
namespace {

// Turns a list of file outcomes into one HTML string, built by appending from the head down to the
// closing tag. Outcomes with an analysis become runs: several runs first share comparison tables
// and a picture, then each run gets its own section. Outcomes without an analysis end up in a list
// of refused files with their error. Text passes through xmlEscape exactly once on its way in,
// while the style sheet, the colours and the SVG are inserted raw because they are markup already.
// The style sheet and the sections share the --grade property, which carries a run's grade colour
// into its verdict line.
constexpr const char* kStyle = R"(
body { font-family: "Noto Sans CJK SC", "Microsoft YaHei", "PingFang SC", sans-serif;
       margin: 24px auto; max-width: 1200px; padding: 0 16px; color: #222; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 32px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 16px 0 4px; word-break: break-all; }
p.note { color: #555; margin: 4px 0 12px; }
p.run { color: #444; margin: 0 0 4px; }
p.verdict { font-size: 16px; font-weight: bold; margin: 8px 0 4px; padding-left: 8px;
            border-left: 6px solid var(--grade); color: var(--grade); }
p.diagnosis { font-weight: bold; margin: 6px 0 2px; }
ul.evidence { margin: 2px 0 6px; padding-left: 22px; color: #333; }
ul.details { margin: 4px 0 8px; padding-left: 22px; }
p.confidence { margin: 4px 0 8px; }
p.confidence.low { color: #9c4a00; }
div.table { overflow-x: auto; max-width: 100%; margin: 8px 0; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #ddd; padding: 3px 5px; white-space: nowrap; }
th { background: #f4f4f4; font-weight: 600; white-space: normal; vertical-align: bottom; }
td.file { white-space: normal; overflow-wrap: anywhere; min-width: 12em; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.grade { font-weight: bold; color: #fff; text-align: center; }
pre { background: #f8f8f8; border: 1px solid #eee; padding: 8px; overflow-x: auto;
      font-family: "Noto Sans Mono CJK SC", "NSimSun", "Sarasa Mono SC", monospace;
      font-size: 12px; line-height: 1.4; }
.picture { overflow-x: auto; margin: 8px 0 16px; }
.picture svg { max-width: 100%; height: auto; }
section.run { margin-bottom: 28px; }
.refused { color: #9c0000; }
)";

// `gradeColumn` is painted in the row's grade; of a last column of file names only the names
// are shown (each run's section below has the whole path).
std::string tableHtml(const TextTable& t, size_t gradeColumn, bool lastIsFile) {
  std::string out = "<div class=\"table\">\n<table>\n<tr>";
  for (const auto& h : t.header) out += "<th>" + xmlEscape(h) + "</th>";
  out += "</tr>\n";
  for (size_t r = 0; r < t.rows.size(); ++r) {
    out += "<tr>";
    for (size_t c = 0; c < t.rows[r].size(); ++c) {
      const std::string& cell = t.rows[r][c];
      // The size check lets a table carry fewer row grades than rows, or none. A "-" cell stays
      // unpainted even in a graded row, and the grade test comes first, so it wins over the file
      // and number styles.
      if (c == gradeColumn && r < t.rowGrades.size() && t.rowGrades[r] && cell != "-") {
        out += std::string("<td class=\"grade\" style=\"background:") +
               gradeColour(t.rowGrades[r]) + "\">" + xmlEscape(cell) + "</td>";
      } else if (lastIsFile && c + 1 == t.rows[r].size()) {
        // Both separators are searched, so "a/b\c.json" becomes "c.json". Without a separator
        // find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        out +=
            "<td class=\"file\">" + xmlEscape(cell.substr(cell.find_last_of("/\\") + 1)) + "</td>";
      } else if (c < t.rightAligned.size() && t.rightAligned[c]) {
        out += "<td class=\"num\">" + xmlEscape(cell) + "</td>";
      } else {
        out += "<td>" + xmlEscape(cell) + "</td>";
      }
    }
    out += "</tr>\n";
  }
  return out + "</table>\n</div>\n";
}

// The figures of a run as its text form has them, without the verdict and run lines it starts
// with, which the page writes above them.
std::string figuresText(const FileOutcome& o, Language language, const LocalZone& zone) {
  // The cut depends on the text form's exact wording: the marker must match the start of its run
  // line, in the same language, including the line break and the two spaces.
  const std::string text = formatAnalysis(o.file, *o.analysis, language, zone);
  const std::string marker = inLanguage(language, "\n  运行： ", "\n  run: ");
  const size_t at = text.find(marker);
  // Without the marker the whole text is kept: the verdict then shows twice, but no figure is
  // lost.
  if (at == std::string::npos) return text;
  // The marker itself starts with a line break, so the search begins one character later; from
  // `at` it would find that same break and leave the run line in. "verdict\n  run: x\nfigures"
  // gives "figures".
  const size_t next = text.find('\n', at + 1);
  return next == std::string::npos ? "" : text.substr(next + 1);
}

// How a grade is set, with the bounds the grading code uses.
std::string gradeNote(Language language) {
  const bool zh = language == Language::kChinese;
  std::string note =
      zh ? format(
               "等级取延迟等级和丢包等级中较差的一个。延迟等级按负载下 RTT 中位数比空载中位数增加"
               "了多少：A+ 少于 %g ms，A 少于 %g ms，B 少于 %g ms，C 少于 %g ms，D 少于 %g ms，"
               "更多为 F。",
               kDelayAPlusMs, kDelayAMs, kDelayBMs, kDelayCMs, kDelayDMs)
         : format(
               "The grade is the worse of the delay grade and the loss grade. The delay grade is "
               "how far the median RTT under load rose above the idle median: A+ below %g ms, A "
               "below %g, B below %g, C below %g, D below %g, F beyond.",
               kDelayAPlusMs, kDelayAMs, kDelayBMs, kDelayCMs, kDelayDMs);
  // Loss bounds are inclusive ("up to") where the delay bounds above are strict ("below"). The
  // English continuations start with a space because they are joined to a finished sentence; the
  // Chinese ones need none.
  note += zh ? format(
                   "丢包等级按 iperf3 接收端的丢包率：A+ 不超过 %g %%，A 不超过 %g %%，B 不超过 %g "
                   "%%，C 不超过 %g %%，D 不超过 %g %%，更多为 F。",
                   kLossAPlusPercent, kLossAPercent, kLossBPercent, kLossCPercent, kLossDPercent)
             : format(
                   " The loss grade is iperf3's loss at the receiver: A+ up to %g %%, A up to %g "
                   "%%, B up to %g %%, C up to %g %%, D up to %g %%, F beyond.",
                   kLossAPlusPercent, kLossAPercent, kLossBPercent, kLossCPercent, kLossDPercent);
  note += inLanguage(
      language,
      "探针丢失是链路的表现，不降低可信度。图中每秒的丢包标在吞吐下方，颜色越深丢得越多。",
      " Lost probes are what the link did; they do not lower the confidence. Each "
      "second's loss is marked under the throughput, darker for more.");
  // Escaped here, so the caller must insert the note as it is; a second pass would show the
  // entities to the reader.
  return xmlEscape(note);
}

}  // namespace

std::string renderHtml(const std::vector<FileOutcome>& outcomes, Language language,
                       const LocalZone& zone) {
  const bool zh = language == Language::kChinese;
  // The runs are pointers into `outcomes`. Their analysis is dereferenced below without a check,
  // so this list may hold only outcomes that have one.
  const auto runs = runsInTimeOrder(outcomes);
  // Only exactly one run puts its run line in the title; an empty list takes the counting form
  // with 0 and still yields a complete page.
  const std::string title =
      runs.size() == 1
          ? inLanguage(language, "vantor 测试报告：", "vantor report: ") +
                runLine(*runs.front()->analysis, language, zone)
          : format(zh ? "vantor 测试报告：%zu 次测试" : "vantor reports: %zu runs", runs.size());
  std::string page = "<!DOCTYPE html>\n<html lang=\"";
  page += zh ? "zh-CN" : "en";
  // The policy has to allow inline styles, since the style element, the grade cells and the
  // --grade attribute of each section all depend on them. kStyle goes in unescaped because a
  // browser does not decode entities inside a style element.
  page +=
      "\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      xmlEscape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += "<h1>" + xmlEscape(title) + "</h1>\n";
  page += "<p class=\"note\">" + gradeNote(language) + "</p>\n";

  if (runs.size() > 1) {
    page += std::string("<h2>") + inLanguage(language, "每次测试", "Every run") + "</h2>\n";
    // 9 is the zero-based index of the grade column in runTable, and 3 below is that of
    // spreadTable; both must follow any change to the columns there.
    page += tableHtml(runTable(outcomes, language, zone), 9, true);
    page += std::string("<h2>") +
            inLanguage(language, "按角色和目标码率", "By role and target rate") + "</h2>\n";
    page += tableHtml(spreadTable(outcomes, language), 3, false);
    page += "<div class=\"picture\">\n" + renderRunsSvg(outcomes, language, zone) + "</div>\n";
  }

  // Looked up beforehand so that the heading and the list appear only when there is something to
  // put in them.
  bool anyRefused = false;
  for (const auto& o : outcomes) anyRefused = anyRefused || !o.analysis;
  if (anyRefused) {
    page += std::string("<h2 class=\"refused\">") +
            inLanguage(language, "不是报告或已损坏的文件",
                       "Files that are not reports or are damaged") +
            "</h2>\n<ul>\n";
    for (const auto& o : outcomes) {
      if (!o.analysis)
        page += "<li>" + xmlEscape(o.file) + (zh ? "： " : ": ") + xmlEscape(o.error) + "</li>\n";
    }
    page += "</ul>\n";
  }

  if (runs.size() > 1)
    page += std::string("<h2>") + inLanguage(language, "各次测试", "The runs") + "</h2>\n";
  for (const FileOutcome* o : runs) {
    const RunAnalysis& a = *o->analysis;
    // Set on the section so that the verdict inside inherits it: the style sheet uses var(--grade)
    // for both its text and its left border.
    page += std::string("<section class=\"run\" style=\"--grade:") + gradeColour(a.grade) + "\">\n";
    page += "<h3>" + xmlEscape(o->file) + "</h3>\n";
    // A page of one run has this line as its title already.
    if (runs.size() > 1) {
      page += "<p class=\"run\">" + xmlEscape(runLine(a, language, zone)) + "</p>\n";
    }
    page += "<p class=\"verdict\">" + xmlEscape(verdictHeadline(a, language)) + "</p>\n";
    // The first line is the diagnosis itself and the rest are its evidence, so a single line makes
    // no list and an empty result leaves out the whole block.
    if (auto diagnosis = diagnosisLines(a, language); !diagnosis.empty()) {
      page += "<p class=\"diagnosis\">" + xmlEscape(diagnosis.front()) + "</p>\n";
      if (diagnosis.size() > 1) {
        page += "<ul class=\"evidence\">\n";
        for (size_t i = 1; i < diagnosis.size(); ++i) {
          // Evidence lines are indented for the text output; "  evidence: ..." is cut from index
          // 2, as the list does its own indenting.
          page += "<li>" + xmlEscape(diagnosis[i].substr(diagnosis[i].find_first_not_of(' '))) +
                  "</li>\n";
        }
        page += "</ul>\n";
      }
    }
    if (auto details = verdictDetails(a, language); !details.empty()) {
      page += "<ul class=\"details\">\n";
      for (const auto& d : details) page += "<li>" + xmlEscape(d) + "</li>\n";
      page += "</ul>\n";
    }
    if (auto c = confidenceLine(a, language); !c.empty()) {
      // The space in " low" separates two class names, so the paragraph keeps the confidence style
      // and adds the warning colour.
      page += std::string("<p class=\"confidence") + (a.confident() ? "" : " low") + "\">" +
              xmlEscape(c) + "</p>\n";
    }
    page += "<div class=\"picture\">\n" + renderSvg(a, language, zone, SvgWords::kLeftToThePage) +
            "</div>\n";
    // Escaping follows the cut, because figuresText looks for its marker in the raw text. The pre
    // element keeps the line breaks and the spacing of the text form.
    page += "<pre>" + xmlEscape(figuresText(*o, language, zone)) + "</pre>\n";
    page += "</section>\n";
  }
  return page + "</body>\n</html>\n";
}

}  // namespace vantor::report
