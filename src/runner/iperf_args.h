// Locating iperf3 and building its argument list for one UDP test with a JSON report.
#pragma once

#include <string>
#include <vector>

#include "platform/exec_lookup.h"
#include "platform/result.h"
#include "runner/config.h"

namespace vantor {

// The iperf3 program to run. A non-empty `iperfPath` is explicit: used unchanged (a bare name
// is searched on PATH, anything with a separator is tried at that place) and never completed
// from the default places. An empty one searches "iperf3" on PATH, then
// LOCALAPPDATA/Programs/iperf3/iperf3.exe, then "iperf3" in each of `packageFolders` (the
// package manager's folders, which PATH may lack). Errors carry their final user message:
// "iperf3 程序路径不正确。" for an explicit path with NUL, CR or LF, "无法找到指定的 iperf3，
// 请检查程序路径和执行权限。" for an explicit path that is not found, and "未找到
// iperf3。请先安装， 或使用 --iperf-path 指定程序路径。" when no default place has it. Reads only
// the environment and the file system.
Result<std::string> findIperf(
    const std::string& iperfPath,
    const std::vector<std::string>& packageFolders = packageManagerFolders());

// The iperf3 client arguments (without the program name) for `config`: 18 for an upload, 19
// for a download (reverse mode). Fails with "iperf3 服务器地址不正确。" when the server address is
// empty, starts with "-" or holds NUL, CR, LF, space or tab (checked first), and with "iperf3
// 测试参数超出允许范围。" when the port, direction, rate, duration or datagram length is outside
// its range. Does not read `config.iperfPath`.
Result<std::vector<std::string>> iperfArgs(const combinedConfig& config);

}  // namespace vantor
