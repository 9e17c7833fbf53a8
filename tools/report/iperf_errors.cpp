// The table of iperf3's common error texts and what each means.
#include "iperf_errors.h"

#include <algorithm>

namespace vantor::report {
namespace {

// A fragment of iperf3's text (lower case) and what it means. Earlier rows win: iperf3's busy
// refusal ends the connection too, so it comes before the generic ones.
struct IperfError {
  // Must be written in lower case: the search is case-sensitive and runs on a lower-cased copy of
  // the text, so a fragment with a capital letter would never match.
  const char* fragment;
  // Both texts are stored without their lead-in; explainIperfError puts "说明：" or "what it means: "
  // in front.
  const char* zh;
  const char* en;
};

constexpr const char* kRefusedZh =
    "服务器拒绝了 iperf3 的连接：服务器上的 iperf3 服务（iperf3 -s）没有运行，或者防火墙拒绝了"
    "它的 TCP 端口（默认 5201）。请服务器管理员启动 iperf3 服务，并放行 TCP 和 UDP 5201。";
constexpr const char* kRefusedEn =
    "the server refused iperf3's connection: its iperf3 server (iperf3 -s) is not running, or a "
    "firewall rejects its TCP port (5201 unless set otherwise). Ask the server's operator to "
    "start the iperf3 server and to open TCP and UDP 5201.";
constexpr const char* kBusyZh =
    "服务器上的 iperf3 正在为另一个客户端测试：它一次只服务一个测试。等那次测试结束（通常不到一"
    "分钟）再试；一直正忙时请联系服务器管理员。";
constexpr const char* kBusyEn =
    "the server's iperf3 is running another client's test: it serves one test at a time. Try "
    "again when that test is over (usually within a minute); if it stays busy, tell the "
    "server's operator.";
constexpr const char* kTimedOutZh =
    "连接超时：服务器没有任何回应。服务器可能关机或不可达，或者防火墙丢弃了发往 iperf3 端口（默认"
    " TCP/UDP 5201）的数据包。请检查服务器地址，并请服务器管理员确认 iperf3 在运行、端口已放行。";
constexpr const char* kTimedOutEn =
    "the connection timed out: nothing came back from the server. It may be down or unreachable, "
    "or a firewall drops the packets to iperf3's port (TCP and UDP 5201 unless set otherwise). "
    "Check the server's address, and ask its operator whether iperf3 runs and the port is open.";
// Five rows of the table share this pair of texts, so it has to stay true for a reset, an abort, a
// broken pipe and a closed control socket alike.
constexpr const char* kResetZh =
    "连接在测试中被切断：服务器上的 iperf3 可能中途退出或重启，也可能是中间的防火墙或网络设备切断"
    "了连接。请再测一次；反复出现时请服务器管理员查看 iperf3 服务。";
constexpr const char* kResetEn =
    "the connection was cut during the test: the server's iperf3 may have stopped or restarted, "
    "or a firewall or other device on the way ended the connection. Run the test again; if it "
    "keeps happening, ask the server's operator to look at the iperf3 server.";
// Three rows share this pair: no route to the host, an unreachable network and an unreachable
// host.
constexpr const char* kNoRouteZh =
    "没有通往服务器的路由：本机或途中的网络找不到去服务器的路径，也可能是途中的防火墙拒绝了连接。"
    "请检查本机的网络连接和服务器地址（--host）。";
constexpr const char* kNoRouteEn =
    "there is no route to the server: this machine or a network on the way has no path to it, "
    "or a firewall on the way rejects the connection. Check this machine's network connection "
    "and the server's address (--host).";

// A row needs only a piece of the message: "unable to connect to server: Connection refused" fails
// the first row and matches the second. Put a more specific fragment above a general one that can
// occur in the same text.
constexpr IperfError kIperfErrors[] = {
    {"server is busy", kBusyZh, kBusyEn},
    {"connection refused", kRefusedZh, kRefusedEn},
    {"no route to host", kNoRouteZh, kNoRouteEn},
    {"network is unreachable", kNoRouteZh, kNoRouteEn},
    {"host is unreachable", kNoRouteZh, kNoRouteEn},
    {"timed out", kTimedOutZh, kTimedOutEn},
    {"connection reset", kResetZh, kResetEn},
    {"forcibly closed", kResetZh, kResetEn},
    {"connection aborted", kResetZh, kResetEn},
    {"control socket has closed unexpectedly", kResetZh, kResetEn},
    {"broken pipe", kResetZh, kResetEn},
};

}  // namespace

std::string explainIperfError(std::string_view text, Language language) {
  std::string lower(text);
  // Only A to Z are folded, by arithmetic and not by the locale: 'C' becomes 'c', while the bytes
  // of Chinese text around iperf3's words stay as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  // Stops at the first row that matches, so a text holding several fragments still gets one
  // explanation.
  for (const IperfError& e : kIperfErrors) {
    if (lower.find(e.fragment) == std::string::npos) continue;
    return language == Language::kChinese ? std::string("说明：") + e.zh
                                          : std::string("what it means: ") + e.en;
  }
  // Reached when no row matches, which includes an empty text, since a non-empty fragment cannot
  // be found in it.
  return "";
}

}  // namespace vantor::report
