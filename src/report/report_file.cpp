// The report file: default path and exclusive write.
#include "report/report_file.h"

#include <cstdio>

#include "platform/env.h"
#include "platform/files.h"
#include "report/float_text.h"

namespace vantor {

std::string reportFileName(const std::string& role, double mbps) {
  const char* label = role == "japan-mac" ? "jpmac" : "chongqing";
  const LocalTime local = localTime(now());
  char stamp[64];
  // Zero padding gives the stamp a fixed width, so names with the same label and rate sort by
  // time. The process identifier keeps apart two processes that report within the same second.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.year, local.month,
                local.day, local.hour, local.minute, local.second);
  return std::string(label) + "-" + shortestGText(mbps) + "M-rtt-" + stamp + "-" +
         std::to_string(processId()) + ".json";
}

Result<std::string> defaultReportPath(const std::string& role, double mbps) {
  const auto home = homeDirectory();
  if (!home) return Error(kNoDownloadsFolderMessage);
  return joinPath({*home, "Downloads", reportFileName(role, mbps)});
}

Status writeBundle(const std::string& path, const ProbeBundle& bundle) {
  if (path.empty()) return Error(kEmptyReportPathMessage);
  auto text = serializeBundle(bundle);
  if (!text) return text.error();
  // Folders are made only after serialisation has succeeded, so a bundle that cannot be written
  // leaves nothing on disk.
  if (auto err = makeDirectories(parentDirectory(path), 0700); !err.ok()) return err;
  text->push_back('\n');
  if (auto err = writeNewFile(path, *text, 0600); !err.ok()) {
    // Replaces the platform's text but keeps the kind, so a caller can still recognise this case.
    if (err.error().kind == ErrorKind::exists)
      return Error(kReportExistsMessage, ErrorKind::exists);
    return err;
  }
  return Status();
}

Status checkReportPath(const std::string& output, const std::string& role, double mbps) {
  std::string path = output;
  if (path.empty()) {
    // The path chosen here is not handed back. A later defaultReportPath call takes a new time
    // stamp, so for an empty output this tests the folder and not the final name.
    auto chosen = defaultReportPath(role, mbps);
    if (!chosen) return chosen.error();
    path = std::move(chosen).value();
  }
  if (auto err = checkNewFile(path); !err.ok()) {
    if (err.error().kind == ErrorKind::exists)
      return Error(kReportExistsMessage, ErrorKind::exists);
    return err;
  }
  return Status();
}

}  // namespace vantor
