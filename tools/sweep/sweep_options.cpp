// The options of vantor-sweep on the parser of vantor-probe.
#include "sweep_options.h"

#include <cmath>

#include "cli/cli.h"
#include "report/bundle.h"

namespace vantor::sweep {
namespace {

// Turns the command line into a SweepOptions that is ready to run, or into an exit status. Each
// option is bound to a field of one SweepOptions; readProgramOptions then parses into those fields
// and calls back to validSweepOptions for the range check. The rules shared with the client come
// from its own validOptions, and the limits that only a sweep has are checked here.
constexpr std::string_view kUsageHead =
    "Vantor 码率扫描：以一串码率多次运行 vantor-probe，找出 RTT 开始上升的拐点。\n"
    "用法：vantor-sweep --role chongqing|japan-mac --host 服务器 --min-mbps 1 --max-mbps 25\n";
constexpr std::string_view kInvalidOptions =
    "参数不正确：角色只能为 chongqing / japan-mac，码率 0.1–25 Mbps 且最低低于最高，"
    "分辨率 0.1–25 Mbps，时长 5–60 秒，端口 1–65535，服务器使用 IPv4 或域名，"
    "延迟阈值 1–10000 ms，丢包阈值 0–100 %。\n";

bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

// The set receives the addresses of the fields of `o`, so `o` must stay in place until parsing is
// done. An option that is not given leaves its field at the default.
void addSweepOptions(OptionSet& set, SweepOptions& o) {
  addRunTargetOptions(set,
                      {&o.role, &o.host, &o.iperfPath, &o.iperfPort, &o.probePort, &o.tokenStdin});
  set.addFloat("min-mbps", &o.minMbps, "扫描起点码率 Mbps（0.1–25）");
  set.addFloat("max-mbps", &o.maxMbps, "扫描终点码率 Mbps（0.1–25）");
  set.addFloat("resolution", &o.resolutionMbps, "拐点分辨率 Mbps（0.1–25）");
  set.addInteger("duration", &o.duration, "每次测速秒数（5–60）");
  set.addFloat("delay-limit", &o.delayLimitMs,
               "延迟阈值 ms：负载下 RTT 中位数比空载中位数多出此值或更多即为过载");
  set.addFloat("loss-limit", &o.lossLimitPercent, "丢包阈值 %：iperf3 接收端丢包超过此值即为过载");
  set.addText("output", &o.output, "报告文件夹；默认保存到下载文件夹，文件名与 vantor-probe 相同");
  set.addText("probe-path", &o.probePath, "vantor-probe 程序路径；默认与本程序在同一文件夹");
  set.addSwitch("version", &o.version, "显示版本并退出");
}

}  // namespace

bool validSweepOptions(const SweepOptions& o) {
  Options shared;
  shared.role = o.role;
  shared.host = o.host;
  // The client knows a single rate, so the lowest one takes its place and gets the client's range
  // check; the highest is checked below.
  shared.mbps = o.minMbps;
  shared.duration = o.duration;
  shared.iperfPort = o.iperfPort;
  shared.probePort = o.probePort;
  if (!validOptions(shared)) return false;
  // Equal rates are refused too: 8 to 8 leaves nothing to search.
  if (!within(o.maxMbps, 0.1, 25) || !(o.minMbps < o.maxMbps)) return false;
  // The resolution is not compared with the span, so 25 is accepted even for a sweep from 1 to 2
  // Mbps.
  if (!within(o.resolutionMbps, 0.1, 25)) return false;
  return within(o.delayLimitMs, 1, 10000) && within(o.lossLimitPercent, 0, 100);
}

SweepCommandLine readSweepCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err) {
  SweepCommandLine line;
  OptionSet set;
  addSweepOptions(set, line.options);
  const std::string versionLine = std::string("Vantor 码率扫描 ") + kClientVersion +
                                  " · vantor-probe + iperf3 + PRT1 UDP RTT\n";
  // The check is passed as a callable because it must see the options after parsing has filled
  // them, not the defaults they hold now.
  line.exitStatus = readProgramOptions(
      set, args, kUsageHead, line.options.version, versionLine,
      [&] { return validSweepOptions(line.options); }, kInvalidOptions, out, err);
  return line;
}

}  // namespace vantor::sweep
