// The run steps of one measurement: lookup, header, key, cancellation, resolution, the
// combined run, the report file and the summary.
#include "cli/run.h"

#include <span>
#include <string>

#include "cli/combined.h"
#include "cli/key_input.h"
#include "cli/quote.h"
#include "cli/resolve.h"
#include "platform/context.h"
#include "platform/interrupt.h"
#include "report/report_file.h"
#include "runner/iperf_args.h"

namespace vantor {
namespace {

// Takes one measurement from the tool path check to the printed summary, returning 1 at the first
// step that fails. The checks that need no key come first; then the key is moved into its buffer
// and a RunScope takes charge of it, so each later return cancels the context and wipes the key.
// The same context passes through address resolution and the combined run, whose bundle is written
// to disk before its status is judged.
struct Route {
  const char* text;
  const char* direction;
};

// The role is compared exactly, and every string other than "japan-mac" gets the upload route.
Route routeFor(const std::string& role) {
  if (role == "japan-mac") return {"日本 Vantor → 日本 Mac（下载）", "download"};
  return {"重庆 → 日本 Vantor（上传）", "upload"};
}

void print(std::ostream& sink, const std::string& text) {
  sink << text;
  sink.flush();
}

}  // namespace

int runMeasurement(const Options& options, InputFile in, std::ostream& out, std::ostream& err,
                   const RunSeams& seams) {
  auto iperf = findIperf(options.iperfPath);
  if (!iperf.ok()) {
    print(err, iperf.error().message + "\n");
    return 1;
  }
  // A report that could not be saved is refused now, before a whole measurement is taken for
  // nothing; the save at the end still creates the file exclusively.
  if (Status refused = checkReportPath(options.output, options.role, options.mbps); !refused.ok()) {
    print(err, "无法保存报告： " + refused.error().message + "\n");
    return 1;
  }

  const Route route = routeFor(options.role);
  print(out, formatText("%s\n目标 %.3g Mbps，%d 秒，1200 字节 UDP 数据报。\n", route.text,
                        options.mbps, static_cast<int>(options.duration)));
  print(out, "RTT 是独立 UDP 往返延迟，不是视频延迟，也不是单向延迟。\n");

  auto keyRead = readProbeKey(in, err, options.tokenStdin);
  if (!keyRead.ok()) {
    print(err, keyRead.error().message + "\n");
    return 1;
  }
  // Declared before the scope: locals are destroyed in reverse order, so the buffer is still alive
  // when the scope's destructor wipes it.
  SecretBytes ownKey;
  SecretBytes& key = seams.keyBuffer ? *seams.keyBuffer : ownKey;
  key = std::move(keyRead.value());

  RunScope scope(key);
  const ContextPtr& ctx = scope.arm();

  // Without a substitute, the two-argument call leaves the choice of lookup to resolveIPv4's own
  // default.
  auto address =
      seams.lookup ? resolveIPv4(ctx, options.host, seams.lookup) : resolveIPv4(ctx, options.host);
  if (!address.ok()) {
    print(err, address.error().message + "\n");
    return 1;
  }

  combinedConfig config;
  config.serverIP = address.value();
  config.iperfPort = options.iperfPort;
  config.iperfDirection = route.direction;
  config.targetMbps = options.mbps;
  config.durationSeconds = options.duration;
  config.datagramLength = 1200;
  config.iperfPath = iperf.value();

  // The span only borrows the key bytes, so the key must stay unwiped until this call returns.
  const ProbeBundle bundle =
      performCombined(ctx, options.role, options.probePort,
                      std::span<const std::uint8_t>(key.data(), key.size()), config, out);

  std::string path = options.output;
  if (path.empty()) {
    auto chosen = defaultReportPath(options.role, options.mbps);
    if (!chosen.ok()) {
      print(err, "无法保存报告： " + chosen.error().message + "\n");
      return 1;
    }
    path = chosen.value();
  }
  // The bundle is saved whatever its status, so a run that did not complete still leaves a report
  // and then returns 1 below.
  if (Status failed = writeBundle(path, bundle); !failed.ok()) {
    print(err, "无法保存报告： " + failed.error().message + "\n");
    return 1;
  }
  print(out, "报告已保存： " + path + "\n");

  if (bundle.Status != "completed") {
    print(err, "测速未完成： " + bundle.Error + "\n");
    return 1;
  }
  // Missing round-trip data is not a failure: the run still returns 0.
  if (bundle.RTT) {
    print(out, formatText(
                   "测速期间 UDP RTT：平均 %.2f ms，P95 %.2f ms，最高 %.2f ms（%d 个有效回显）。\n",
                   bundle.RTT->Avg, bundle.RTT->P95, bundle.RTT->Max,
                   static_cast<int>(bundle.RTT->Samples)));
  } else {
    print(out, "UDP RTT 未取得有效数据，报告中保持未知： " + bundle.Probe.Error + "\n");
  }
  if (bundle.IdleRTT) {
    print(out, formatText("测速前空载 UDP RTT：平均 %.2f ms，P95 %.2f ms。\n", bundle.IdleRTT->Avg,
                          bundle.IdleRTT->P95));
  }
  print(out, "请把这份包含 RTT 的 JSON 导入监测网页；旧 iperf3 文件无法补出过去的延迟。\n");
  return 0;
}

}  // namespace vantor
