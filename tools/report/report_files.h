// The report files that the command line names: files as given, folders as the .json files in
// them, and wildcards where the shell leaves them to the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"

namespace vantor::report {

// True when `name` matches `pattern`, where * stands for any run of characters and ? for one
// character (a UTF-8 byte sequence counts as its bytes); ASCII letters match either case, as
// file names do on Windows.
bool wildcardMatch(std::string_view pattern, std::string_view name);

struct NamedFiles {
  std::vector<std::string> files;  // in the order given; a folder's or a pattern's by name
  // Names that stand for no file: a folder without .json files, a pattern without a match.
  std::vector<std::pair<std::string, std::string>> errors;  // name and why
};

// The files named by `args`. A folder stands for the .json files directly in it. When
// `expandWildcards`, a name whose last part holds * or ? stands for the files of its folder
// that match it. Other names are passed on unchanged; reading them reports what is wrong.
NamedFiles namedReportFiles(const std::vector<std::string>& args, bool expandWildcards,
                            Language language);

}  // namespace vantor::report
