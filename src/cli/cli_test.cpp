// Tests of the command-line driver: exact bytes and status for help, errors, version and
// validation.
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace vantor {
namespace {

// Drives the command line through in-memory streams and compares status and text byte for byte.
// Most tests loop over a table of argument lists through runCli, which calls cli and keeps the two
// streams apart; the tests of accepted values stop at readCommandLine instead, so that no
// measurement starts. Together the tables fix the order in which help, parse errors, the version,
// extra arguments and bad values win over each other.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Standard input is a default InputFile, so a case must end before the program needs to read a
// key.
CliRun runCli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = cli(args, InputFile{}, out, err);
  return {status, out.str(), err.str()};
}

// The usage text with the built-in host of a default build.
std::string expectedUsage() {
  // Spelled out instead of built with optionList, so that a changed default, order or layout makes
  // the comparison fail. A new or altered option has to be entered here too.
  std::string usage =
      "Vantor 网络测试：原生 iperf3 + 同次 UDP 往返延迟，无需 Node.js 或 Python。\n"
      "用法：vantor-probe --role chongqing|japan-mac --mbps 25 --duration 30\n"
      "  -duration int\n"
      "    \t测速秒数（5–60） (default 30)\n"
      "  -host string\n"
      "    \t日本 Vantor IPv4 地址或域名 (default \"127.0.0.1\")\n"
      "  -iperf-path string\n"
      "    \tiperf3 程序路径，可省略自动查找\n"
      "  -iperf-port int\n"
      "    \tiperf3 测试端口 (default 5201)\n"
      "  -mbps float\n"
      "    \t目标 UDP 码率 Mbps（0.1–25） (default 25)\n"
      "  -output string\n"
      "    \t报告路径；默认保存到下载文件夹并自动带时间\n"
      "  -probe-port int\n"
      "    \tUDP RTT 探针端口 (default 58761)\n"
      "  -role string\n"
      "    \t节点：chongqing（上传）或 japan-mac（下载） (default \"chongqing\")\n"
      "  -token-stdin\n"
      "    \t从标准输入读一行密钥；默认交互隐藏输入\n"
      "  -version\n"
      "    \t显示客户端版本并退出\n";
  // A build for a real server bakes another address into the same line.
  const std::string builtIn = "\"" + std::string(defaultHost()) + "\"";
  // 11 is the length of the text being replaced: nine characters of address and two quotes. The
  // quoted address must stay in the text above, since replace throws when find returns npos. In a
  // default build the text is replaced by itself.
  usage.replace(usage.find("\"127.0.0.1\""), 11, builtIn);
  return usage;
}

// Holds the version number as text, so it must change together with kClientVersion.
constexpr std::string_view kVersionLine = "Vantor 网络测试客户端 0.2.0 · iperf3 + PRT1 UDP RTT\n";
// This and the next constant repeat the messages of cli.cpp, where they are local to that file; a
// change of wording has to be made in both places.
constexpr std::string_view kExtraArguments = "出现多余参数，请使用 --help 查看用法。\n";
constexpr std::string_view kInvalidOptions =
    "参数不正确：角色只能为 chongqing / japan-mac，码率 0.1–25 Mbps，时长 5–60 秒，"
    "服务器使用 IPv4 或域名。\n";

// Help ends the parsing where it stands: the unknown --bogus after --help and the bad abc after -h
// are not reported. A value attached to it, as in -h=1, is ignored, and it also beats a --version
// that came earlier.
TEST(Cli, HelpPrintsTheUsageToStandardErrorOnly) {
  static const std::vector<std::string> kCases[] = {
      {"--help"},
      {"-help"},
      {"--h"},
      {"-h"},
      {"-h=1"},
      {"--help=anything"},
      {"--help", "--bogus", "extra"},
      {"--mbps", "10", "-h", "--mbps", "abc"},
      {"--version", "-h"},
  };
  const std::string usage = expectedUsage();
  for (const auto& args : kCases) {
    const CliRun run = runCli(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err, usage) << args[0];
  }
}

// The rows separate malformed numbers from numbers that are too large. 9223372036854775808 is
// 2^63, one more than a signed 64-bit integer holds, so it is out of range, while 0b102 and 08
// contain digits their base lacks and are parse errors. The two rows pairing --version with --foo
// show that the version is not printed unless the whole list parses, whichever comes first.
TEST(Cli, ParseErrorsPrintOneLineThenTheUsage) {
  static const struct {
    std::vector<std::string> args;
    std::string_view line;
  } kCases[] = {
      {{"--foo"}, "flag provided but not defined: -foo"},
      {{"-foo=bar"}, "flag provided but not defined: -foo"},
      {{"--Mbps", "10"}, "flag provided but not defined: -Mbps"},
      {{"--version", "--foo"}, "flag provided but not defined: -foo"},
      {{"--foo", "--version"}, "flag provided but not defined: -foo"},
      {{"---mbps", "10"}, "bad flag syntax: ---mbps"},
      {{"-=10"}, "bad flag syntax: -=10"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--duration", "abc"}, "invalid value \"abc\" for flag -duration: parse error"},
      {{"-duration=abc"}, "invalid value \"abc\" for flag -duration: parse error"},
      {{"--duration", "1.5"}, "invalid value \"1.5\" for flag -duration: parse error"},
      {{"--duration", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -duration: value out of range"},
      {{"--iperf-port", "0b102"}, "invalid value \"0b102\" for flag -iperf-port: parse error"},
      {{"--probe-port", "08"}, "invalid value \"08\" for flag -probe-port: parse error"},
      {{"--mbps", "1e400"}, "invalid value \"1e400\" for flag -mbps: value out of range"},
      {{"--mbps", "-1e400"}, "invalid value \"-1e400\" for flag -mbps: value out of range"},
      {{"--mbps="}, "invalid value \"\" for flag -mbps: parse error"},
      {{"--mbps", "0x19"}, "invalid value \"0x19\" for flag -mbps: parse error"},
      {{"--mbps"}, "flag needs an argument: -mbps"},
      {{"--mbps", "10", "--role"}, "flag needs an argument: -role"},
      {{"-duration"}, "flag needs an argument: -duration"},
      {{"--token-stdin=yes"}, "invalid boolean value \"yes\" for -token-stdin: parse error"},
      {{"--version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-version=2"}, "invalid boolean value \"2\" for -version: parse error"},
      // Values and names are bytes: nothing unprintable reaches the terminal raw.
      {{"--duration", "\xff\x1b[2J"},
       "invalid value \"\\xff\\x1b[2J\" for flag -duration: parse error"},
      {{"--mbps", "二十五"}, "invalid value \"二十五\" for flag -mbps: parse error"},
      {{"--mbps", "\"1\"\n"}, "invalid value \"\\\"1\\\"\\n\" for flag -mbps: parse error"},
      {{"--\x1b]0;x\a"}, "flag provided but not defined: -\\x1b]0;x\\a"},
      {{"--\xfe=1"}, "flag provided but not defined: -\\xfe"},
      {{"---\x9b"}, "bad flag syntax: ---\\x9b"},
  };
  const std::string usage = expectedUsage();
  for (const auto& c : kCases) {
    const CliRun run = runCli(c.args);
    EXPECT_EQ(run.status, 2) << c.line;
    EXPECT_EQ(run.out, "") << c.line;
    // The usage text is identical after every error, so only the first line differs between rows.
    EXPECT_EQ(run.err, std::string(c.line) + "\n" + usage);
  }
}

// The version comes before both later checks, so a rate of 99 or NaN, an unknown role and a
// positional argument do no harm. In the row with --, the -x after it is a positional argument and
// not an undefined flag. In the last row the later --version overrides the earlier false.
TEST(Cli, VersionWinsOnceTheOptionsHaveParsed) {
  static const std::vector<std::string> kCases[] = {
      {"--version"},
      {"-version"},
      {"--version=true"},
      {"--version=1"},
      {"--version", "--mbps", "99"},
      {"--mbps", "NaN", "--role", "x", "--version"},
      {"--version", "positional"},
      {"--version", "--", "-x"},
      {"--version=false", "--version"},
  };
  for (const auto& args : kCases) {
    const CliRun run = runCli(args);
    EXPECT_EQ(run.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(run.out, kVersionLine) << testing::PrintToString(args);
    EXPECT_EQ(run.err, "") << testing::PrintToString(args);
  }
}

// A lone - counts as a positional argument, and so does whatever follows --, even the name of a
// real option. Unlike a parse error, this prints its message without the usage text.
TEST(Cli, ArgumentsAfterTheOptionsAreRefused) {
  static const std::vector<std::string> kCases[] = {
      {"chongqing", "--mbps", "10"},
      {"-"},
      {"--mbps", "10", "-"},
      {"--", "--mbps"},
      {"--role", "japan-mac", "extra"},
      {"--token-stdin", "true"},   // a switch never takes the next argument
      {"--mbps", "NaN", "extra"},  // checked before the values
  };
  for (const auto& args : kCases) {
    const CliRun run = runCli(args);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << testing::PrintToString(args);
    EXPECT_EQ(run.err, kExtraArguments) << testing::PrintToString(args);
  }
}

// Each row parses but fails validation. 1e-400 is too small for a double and becomes 0 without a
// range error, unlike 1e400, so it is refused here and not by the parser. NaN needs its own rows
// because every ordered comparison with it is false: a test such as "below 0.1 or above 25" would
// let it through. Other rows sit just outside a limit, such as 0.0999, 25.001, 4, 61 and 65536.
TEST(Cli, InvalidValuesGiveTheParameterMessage) {
  // One byte longer than the longest host accepted by the next test, with characters that are
  // otherwise allowed, so only the length can be at fault.
  const std::string longHost = "a" + std::string(252, 'b') + "c";  // 254 bytes
  const std::vector<std::string> kCases[] = {
      {"--role", "Chongqing"},
      {"--role", "japan"},
      {"--role", ""},
      {"--role", "chongqing "},
      {"--mbps", "NaN"},
      {"--mbps", "nan"},
      {"--mbps", "Inf"},
      {"--mbps", "-inf"},
      {"--mbps", "0.0999"},
      {"--mbps", "25.001"},
      {"--mbps", "0"},
      {"--mbps", "-1"},
      {"--mbps", "1e-400"},
      {"--duration", "4"},
      {"--duration", "61"},
      {"--duration", "-30"},
      {"--iperf-port", "0"},
      {"--iperf-port", "65536"},
      {"--probe-port", "0"},
      {"--probe-port", "65536"},
      {"--probe-port", "-58761"},
      {"--host", longHost},
      {"--host", ""},
      {"--host", "-example.com"},
      {"--host", ".example.com"},
      {"--host", "my_host"},
      {"--host", "::1"},
      {"--host", "2001:db8::1"},
      {"--host", "[::1]"},
      {"--host", "example.com\n"},
      {"--host", "例子.cn"},
      {"--duration", "30", "--duration", "4"},  // the last value counts
  };
  for (const auto& args : kCases) {
    const CliRun run = runCli(args);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << testing::PrintToString(args);
    EXPECT_EQ(run.err, kInvalidOptions) << testing::PrintToString(args);
  }
}

// Covers the number forms the parser takes: 0x1.9p4 is 1.5625 times 16, or 25; 0o74 is 7 times 8
// plus 4, or 60; 012 is octal and gives 10; 1_2.5 gives 12.5.
TEST(Cli, AcceptedCommandLinesCarryTheirValues) {
  // 1 + 251 + 1 bytes. Hyphens are allowed inside a host but not at its start, hence the letters
  // at both ends.
  const std::string longHost = "a" + std::string(251, '-') + "b";  // 253 bytes
  static const struct {
    std::vector<std::string> args;
    // Applies to a default Options just what the arguments should change; an empty body means that
    // the result must equal the defaults.
    std::function<void(Options&)> expect;
  } kCases[] = {
      {{}, [](Options&) {}},
      {{"--"}, [](Options&) {}},
      {{"--mbps", "0.1"}, [](Options& o) { o.mbps = 0.1; }},
      {{"-mbps=25"}, [](Options& o) { o.mbps = 25; }},
      {{"--mbps", "0x1.9p4"}, [](Options& o) { o.mbps = 25; }},
      {{"--mbps", "1_2.5"}, [](Options& o) { o.mbps = 12.5; }},
      {{"--duration", "5"}, [](Options& o) { o.duration = 5; }},
      {{"--duration", "60"}, [](Options& o) { o.duration = 60; }},
      {{"--duration", "0x1e"}, [](Options& o) { o.duration = 30; }},
      {{"--duration", "0o74"}, [](Options& o) { o.duration = 60; }},
      {{"--duration", "012"}, [](Options& o) { o.duration = 10; }},
      {{"--duration", "0b101"}, [](Options& o) { o.duration = 5; }},
      {{"--duration", "+2_0"}, [](Options& o) { o.duration = 20; }},
      {{"--duration", "4", "-duration=6"}, [](Options& o) { o.duration = 6; }},
      {{"--iperf-port", "1", "--probe-port", "65535"},
       [](Options& o) {
         // The lowest and highest valid ports, the neighbours of the refused 0 and 65536.
         o.iperfPort = 1;
         o.probePort = 65535;
       }},
      {{"--role", "japan-mac"}, [](Options& o) { o.role = "japan-mac"; }},
      {{"--host", "a.example-1.cn"}, [](Options& o) { o.host = "a.example-1.cn"; }},
      {{"--output", ""}, [](Options&) {}},
      {{"--output", "/tmp/r.json", "--iperf-path", "-x"},
       [](Options& o) {
         // The path -x shows that an option needing a value takes the next argument even when it
         // looks like a flag.
         o.output = "/tmp/r.json";
         o.iperfPath = "-x";
       }},
      {{"--token-stdin"}, [](Options& o) { o.tokenStdin = true; }},
      {{"-token-stdin=T", "--token-stdin=False"}, [](Options&) {}},
      {{"--version=0"}, [](Options&) {}},
  };
  for (const auto& c : kCases) {
    std::ostringstream out, err;
    const CommandLine line = readCommandLine(c.args, out, err);
    // No status means that the options may be used; a status of 0 would be a failure here, since
    // it ends the program.
    EXPECT_FALSE(line.exitStatus) << testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), "") << testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), "") << testing::PrintToString(c.args);
    Options want;
    c.expect(want);
    EXPECT_TRUE(line.options == want) << testing::PrintToString(c.args);
  }

  // Checked outside the table because this host is built at run time.
  std::ostringstream out, err;
  const CommandLine line = readCommandLine({"--host", longHost}, out, err);
  EXPECT_FALSE(line.exitStatus);
  EXPECT_EQ(line.options.host, longHost);
}

// Looks at a bare Options, with no parsing involved. The host depends on the build, so it is
// compared with defaultHost and must also pass validHostText; otherwise a command line without
// --host would be refused.
TEST(Cli, DefaultsAreTheDocumentedOnes) {
  const Options defaults;
  EXPECT_EQ(defaults.role, "chongqing");
  EXPECT_EQ(defaults.host, defaultHost());
  EXPECT_TRUE(validHostText(defaults.host));
  EXPECT_EQ(defaults.mbps, 25);
  EXPECT_EQ(defaults.duration, 30);
  EXPECT_EQ(defaults.output, "");
  EXPECT_EQ(defaults.iperfPath, "");
  EXPECT_EQ(defaults.iperfPort, 5201);
  EXPECT_EQ(defaults.probePort, 58761);
  EXPECT_FALSE(defaults.tokenStdin);
  EXPECT_FALSE(defaults.version);
}

// Until the measurement steps are wired in, a valid command line must fail openly.
// A valid command line reaches the run, whose first step is the iperf3 lookup: with nothing to
// find, only the lookup's message is printed, before any header or key prompt.
TEST(Cli, AValidCommandLineReachesTheRun) {
  const CliRun run =
      runCli({"--role", "japan-mac", "--mbps", "10", "--iperf-path", "/nonexistent/iperf3"});
  // Status 1 comes from the run, whereas command-line errors give 2, so it shows that validation
  // was passed.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "无法找到指定的 iperf3，请检查程序路径和执行权限。\n");
}

}  // namespace
}  // namespace vantor
