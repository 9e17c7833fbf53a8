// The command-line driver: parsing, help, version, validation, then the run.
#include "cli/cli.h"

#include "cli/run.h"
#include "report/bundle.h"

namespace vantor {
namespace {

// Turns an argument list into either an exit status or a measurement run. cli calls
// readCommandLine, which binds a fresh OptionSet to the options it will return and hands both to
// readProgramOptions. There a parse error, help, the version, extra arguments and bad values are
// checked in that order, and the first match decides. Only a command line that passes them all
// reaches runMeasurement.
constexpr std::string_view kUsageHead =
    "Vantor 网络测试：原生 iperf3 + 同次 UDP 往返延迟，无需 Node.js 或 Python。\n"
    "用法：vantor-probe --role chongqing|japan-mac --mbps 25 --duration 30\n";
constexpr std::string_view kExtraArguments = "出现多余参数，请使用 --help 查看用法。\n";
constexpr std::string_view kInvalidOptions =
    "参数不正确：角色只能为 chongqing / japan-mac，码率 0.1–25 Mbps，时长 5–60 秒，"
    "服务器使用 IPv4 或域名。\n";

}  // namespace

std::optional<int> readProgramOptions(OptionSet& set, const std::vector<std::string>& args,
                                      std::string_view usageHead, const bool& version,
                                      std::string_view versionLine,
                                      const std::function<bool()>& valid,
                                      std::string_view invalidMessage, std::ostream& out,
                                      std::ostream& err) {
  const auto usage = [&] { return std::string(usageHead) + set.optionList(); };
  auto parsed = set.parse(args);
  if (!parsed) {
    err << parsed.error().message << '\n' << usage() << std::flush;
    return 2;
  }
  if (parsed->helpRequested) {
    err << usage() << std::flush;
    return 0;
  }
  // Read only now because `version` refers to a field that set.parse fills; a copy taken by the
  // caller would still hold the default.
  if (version) {
    // The version wins over whatever else the command line holds, once it has parsed.
    out << versionLine << std::flush;
    return 0;
  }
  if (!parsed->positional.empty()) {
    err << kExtraArguments << std::flush;
    return 2;
  }
  // A callback for the same reason: the values to judge exist only after parsing.
  if (!valid()) {
    err << invalidMessage << std::flush;
    return 2;
  }
  return std::nullopt;
}

CommandLine readCommandLine(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  CommandLine line;
  OptionSet set;
  addProgramOptions(set, line.options);
  const std::string versionLine =
      std::string("Vantor 网络测试客户端 ") + kClientVersion + " · iperf3 + PRT1 UDP RTT\n";
  line.exitStatus = readProgramOptions(
      set, args, kUsageHead, line.options.version, versionLine,
      [&] { return validOptions(line.options); }, kInvalidOptions, out, err);
  return line;
}

int cli(const std::vector<std::string>& args, InputFile in, std::ostream& out, std::ostream& err) {
  const CommandLine line = readCommandLine(args, out, err);
  // Tests for presence, not value: help gives a status of 0, which must still end the program
  // here.
  if (line.exitStatus) return *line.exitStatus;
  return runMeasurement(line.options, in, out, err);
}

}  // namespace vantor
