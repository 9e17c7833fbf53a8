// libFuzzer target: the program's option parser on any argument list.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The input is the argument list, arguments separated by NUL bytes. Parsing either fails with
// a message or leaves positional arguments that are a tail of the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));

  vantor::Options options;
  vantor::OptionSet set;
  vantor::addProgramOptions(set, options);
  const auto parsed = set.parse(args);
  if (!parsed) {
    // Names and flag syntax errors show the argument as typed, so only emptiness is checked.
    check(!parsed.error().message.empty());
    return 0;
  }
  check(parsed->positional.size() <= args.size());
  for (std::size_t i = 0; i < parsed->positional.size(); ++i) {
    check(parsed->positional[i] == args[args.size() - parsed->positional.size() + i]);
  }
  (void)vantor::validOptions(options);
  (void)set.optionList();
  return 0;
}
