// Locating iperf3 and building its argument list.
#include "runner/iperf_args.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/env.h"
#include "platform/exec_lookup.h"
#include "platform/files.h"

namespace vantor {
namespace {

constexpr const char* kBadPath = "iperf3 程序路径不正确。";
constexpr const char* kExplicitNotFound = "无法找到指定的 iperf3，请检查程序路径和执行权限。";
constexpr const char* kNotInstalled = "未找到 iperf3。请先安装，或使用 --iperf-path 指定程序路径。";
constexpr const char* kBadAddress = "iperf3 服务器地址不正确。";
constexpr const char* kOutOfRange = "iperf3 测试参数超出允许范围。";

// This checks only the shape of the text, not that it is an IPv4 address, so "host-name.example"
// passes. A leading '-' is refused because iperf3 could take the value for an option. The explicit
// length 5 keeps the NUL in the searched set; without it the literal would end at its first byte
// and nothing would be refused.
bool validAddress(std::string_view address) {
  if (address.empty() || address.front() == '-') return false;
  return address.find_first_of(std::string_view("\0\r\n \t", 5)) == std::string_view::npos;
}

// The shortest decimal text that reads back as `mbps`, in positional notation.
std::string rateText(double mbps) {
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that still round-trip, and the fixed
  // format rules out an exponent: 10 gives "10", not "1e+01". It writes no terminating NUL, so the
  // string must be built from `end`.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mbps, std::chars_format::fixed);
  if (ec != std::errc()) return std::string();  // cannot happen for the accepted range
  return std::string(buf, end) + "M";
}

}  // namespace

Result<std::string> findIperf(const std::string& iperfPath,
                              const std::vector<std::string>& packageFolders) {
  if (!iperfPath.empty()) {
    // The length 3 is needed for the same reason as in validAddress: the set starts with NUL.
    if (iperfPath.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Error(kBadPath);
    }
    auto hit = findExecutable(iperfPath);
    // An explicit path ends here, found or not, so a mistyped path is reported instead of being
    // replaced by another iperf3.
    if (!hit) return Error(kExplicitNotFound, ErrorKind::notFound);
    return std::move(hit).value();
  }
  if (auto hit = findExecutable("iperf3")) return std::move(hit).value();
  const auto localAppData = getEnv("LOCALAPPDATA");
  // An empty variable counts as unset.
  if (localAppData && !localAppData->empty()) {
    auto hit = findExecutable(joinPath({*localAppData, "Programs", "iperf3", "iperf3.exe"}));
    if (hit) return std::move(hit).value();
  }
  // The first folder with a hit wins, so the caller's order matters.
  for (const std::string& folder : packageFolders) {
    if (auto hit = findExecutable(joinPath({folder, "iperf3"}))) return std::move(hit).value();
  }
  return Error(kNotInstalled, ErrorKind::notFound);
}

Result<std::vector<std::string>> iperfArgs(const combinedConfig& config) {
  if (!validAddress(config.serverIP)) return Error(kBadAddress);
  const bool upload = config.iperfDirection == "upload";
  const bool download = config.iperfDirection == "download";
  // Both ends of each range are accepted, and the direction must match exactly, including case.
  const bool inRange = config.iperfPort >= 1 && config.iperfPort <= 65535 && (upload || download) &&
                       std::isfinite(config.targetMbps) && config.targetMbps >= 0.1 &&
                       config.targetMbps <= 25 && config.durationSeconds >= 1 &&
                       config.durationSeconds <= 60 && config.datagramLength >= 128 &&
                       config.datagramLength <= 1400;
  if (!inRange) return Error(kOutOfRange);

  // Each option and its value are separate elements, so no quoting is involved. The test reads the
  // rate at index 7, so inserting anything before it shifts that position.
  std::vector<std::string> args = {"-4",
                                   "-c",
                                   config.serverIP,
                                   "-p",
                                   std::to_string(config.iperfPort),
                                   "-u",
                                   "-b",
                                   rateText(config.targetMbps),
                                   "-l",
                                   std::to_string(config.datagramLength),
                                   "-t",
                                   std::to_string(config.durationSeconds),
                                   "-i",
                                   "1",
                                   "-J",
                                   "--get-server-output",
                                   "--connect-timeout",
                                   "5000"};
  // The iperf3 client sends by default; -R makes the server send instead.
  if (download) args.emplace_back("-R");
  return args;
}

}  // namespace vantor
