// Folders and wildcards on the command line turned into report files.
#include "report_files.h"

#include <algorithm>
#include <filesystem>

namespace vantor::report {
namespace {

namespace fs = std::filesystem;

// Turns command-line names into a flat list of report files, plus errors for names that stand for
// nothing. namedReportFiles sorts each argument into folder, wildcard or plain name; filesIn lists
// a folder and wildcardMatch filters it. Strings are UTF-8 throughout, and pathOf and utf8Of
// convert at the file system's edge.
fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Touches ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact whatever the
// locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The names of the regular files directly in `folder` that `keep` accepts, sorted.
template <class Keep>
std::vector<std::string> filesIn(const fs::path& folder, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that can't be opened yields no names; the caller then reports it as having no match.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Has its own error code, so an entry of unknown type is skipped without ending the loop.
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = utf8Of(it->path().filename());
    if (keep(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: the last * seen.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // Lets the last * swallow one more byte and retries. For a*b*c on aXbYbZc, the first * takes
      // X and the second takes YbZ.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

NamedFiles namedReportFiles(const std::vector<std::string>& args, bool expandWildcards,
                            Language language) {
  const bool zh = language == Language::kChinese;
  NamedFiles named;
  for (const auto& arg : args) {
    std::error_code ec;
    if (fs::is_directory(pathOf(arg), ec)) {
      auto names = filesIn(pathOf(arg), [](const std::string& name) {
        // The name ".json" is itself five bytes long and would match with an empty *.
        return name.size() > 5 && wildcardMatch("*.json", name);
      });
      if (names.empty()) {
        named.errors.push_back(
            {arg, zh ? "文件夹中没有 .json 文件" : "no .json file in this folder"});
      }
      for (const auto& name : names) named.files.push_back(utf8Of(pathOf(arg) / pathOf(name)));
      continue;
    }
    // Without expansion a backslash is an ordinary character of the name.
    const size_t slash = arg.find_last_of(expandWildcards ? "/\\" : "/");
    const std::string folder = slash == std::string::npos ? "" : arg.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? arg : arg.substr(slash + 1);
    // A wildcard in the folder part is not expanded.
    if (!expandWildcards || pattern.find_first_of("*?") == std::string::npos) {
      named.files.push_back(arg);
      continue;
    }
    // "." is just for listing; the results carry no "./" prefix.
    auto names = filesIn(pathOf(folder.empty() ? "." : folder),
                         [&](const std::string& name) { return wildcardMatch(pattern, name); });
    if (names.empty()) {
      named.errors.push_back({arg, zh ? "没有与之匹配的文件" : "no file matches it"});
    }
    for (const auto& name : names) named.files.push_back(folder + name);
  }
  return named;
}

}  // namespace vantor::report
