// The report file: its default path and its one exclusive write.
#pragma once

#include <string>

#include "platform/result.h"
#include "report/bundle.h"

namespace vantor {

inline constexpr const char* kNoDownloadsFolderMessage =
    "无法找到下载文件夹，请使用 --output 指定路径。";
inline constexpr const char* kEmptyReportPathMessage = "报告路径为空。";
inline constexpr const char* kReportExistsMessage =
    "报告文件已存在，请选择新路径；原文件没有覆盖。";

// The default report path: the Downloads folder in the user's home folder, then
// "<label>-<rate>M-rtt-<yyyymmdd-hhmmss>-<pid>.json", where the label is "jpmac" for role
// "japan-mac" and "chongqing" otherwise, the rate is `mbps` in its shortest form (%g) and the
// stamp is the current local time. The folder is not checked. Fails with
// kNoDownloadsFolderMessage when the home folder is unknown.
Result<std::string> defaultReportPath(const std::string& role, double mbps);

// The file name alone of a report of this run: "<label>-<rate>M-rtt-<yyyymmdd-hhmmss>-<pid>.json"
// as described above, stamped with the current local time and this process's identifier.
std::string reportFileName(const std::string& role, double mbps);

// Writes the bundle's JSON text and one line feed to a new file at `path`, creating missing
// folders (0700) and the file (0600) exclusively. Never replaces, truncates or follows anything
// already at `path`: that fails with kReportExistsMessage. Other failures: kEmptyReportPathMessage
// (nothing created), the serialisation error (nothing created), or the platform's text of the
// failing folder creation, file creation, write or close.
Status writeBundle(const std::string& path, const ProbeBundle& bundle);

// Checked before a run, so that a measurement is never taken only to be refused at the end:
// whether writeBundle could create the report at `output`, or, when that is empty, in the folder
// of the default path (role and rate as for defaultReportPath). Fails with
// kNoDownloadsFolderMessage, kReportExistsMessage, or the platform's text of the folder or file
// creation that would fail. Creates nothing and leaves nothing behind.
Status checkReportPath(const std::string& output, const std::string& role, double mbps);

}  // namespace vantor
