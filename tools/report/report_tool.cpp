// Command line of vantor-report: options, reading the files, choosing the output.
#include "report_tool.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis.h"
#include "platform/files.h"
#include "platform/result.h"
#include "render.h"

namespace vantor::report {
namespace {

constexpr const char* kUsage =
    "usage: vantor-report [--json] FILE...\n"
    "       vantor-report --svg OUT.svg FILE\n"
    "Explains vantor-probe report files: RTT idle and under load, the added delay, the\n"
    "confidence of the verdict, the iperf3 seconds joined with the probes, the standing queue.\n"
    "  --json         print the analysis as JSON\n"
    "  --svg OUT.svg  draw one run as an SVG picture into the new file OUT.svg\n";

// Reports larger than this are not read: a run of 60 seconds writes well under 1 MiB.
constexpr std::uintmax_t kMaxReportBytes = 64u << 20;

Result<std::string> readReport(const std::string& file) {
  // The name is UTF-8; a path built from char8_t keeps it so on every system.
  const std::filesystem::path path(std::u8string(file.begin(), file.end()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error("cannot read it: " + ec.message());
  if (size > kMaxReportBytes) return Error("too large for a report");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open it");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("cannot read it");
  return text.str();
}

FileOutcome analyzeFile(const std::string& file) {
  FileOutcome outcome{file, std::nullopt, {}};
  auto text = readReport(file);
  if (!text) {
    outcome.error = text.error().message;
    return outcome;
  }
  auto analysis = analyzeReport(*text);
  if (!analysis) {
    outcome.error = analysis.error().message;
    return outcome;
  }
  outcome.analysis = std::move(*analysis);
  return outcome;
}

int usageError(std::ostream& err, const std::string& message) {
  err << "vantor-report: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int runReportTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::optional<std::string> svgPath;
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--svg") {
      if (i + 1 >= args.size()) return usageError(err, "--svg needs an output file");
      svgPath = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      out << kUsage;
      return 0;
    } else {
      return usageError(err, "unknown option " + arg);
    }
  }
  if (files.empty()) return usageError(err, "no report file given");
  if (svgPath && (json || files.size() != 1)) {
    return usageError(err, "--svg draws exactly one report and cannot be used with --json");
  }

  std::vector<FileOutcome> outcomes;
  bool allAnalysed = true;
  for (const auto& file : files) {
    outcomes.push_back(analyzeFile(file));
    if (!outcomes.back().analysis) {
      allAnalysed = false;
      err << file << ": " << outcomes.back().error << "\n";
    }
  }

  if (svgPath) {
    if (!allAnalysed) return 1;
    // Created exclusively, so that no report or other file is ever overwritten by a picture.
    if (auto failed = writeNewFile(*svgPath, renderSvg(*outcomes.front().analysis), 0644)) {
      err << "vantor-report: cannot write the picture: " << failed->message << "\n";
      return 1;
    }
    return 0;
  }
  if (json) {
    out << formatJson(outcomes);
    return allAnalysed ? 0 : 1;
  }
  size_t analysed = 0;
  for (const auto& o : outcomes) {
    if (!o.analysis) continue;
    if (analysed++ > 0) out << "\n";
    out << formatAnalysis(o.file, *o.analysis);
  }
  if (analysed > 1) out << "\n" << formatComparison(outcomes);
  return allAnalysed ? 0 : 1;
}

}  // namespace vantor::report
