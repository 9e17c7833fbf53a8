// The program's command-line arguments on Windows, from the wide command line.
#include <windows.h>
// windows.h first: shellapi.h uses its types.
#include <shellapi.h>

#include "platform/args.h"
#include "platform/win32_support.h"

namespace vantor {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Only a failing allocation gets here; the runtime's own split is the best there is.
    if (argc < 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool programExpandsWildcards() { return true; }

}  // namespace vantor
