// libFuzzer target: the JSON scanner's validation, member listing and re-indenting agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Any text: re-indenting succeeds exactly for valid text, its output is valid and re-indents
// to itself, and the member list exists only for valid objects, with member values that are
// valid on their own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = vantor::json::isValid(text);

  std::string indented = "prefix";
  const auto err = vantor::json::appendIndented(indented, text, 1);
  check(err.ok() == valid);
  if (!valid) {
    check(indented == "prefix");
  } else {
    const std::string_view body = std::string_view(indented).substr(6);
    check(vantor::json::isValid(body));
    std::string again;
    check(vantor::json::appendIndented(again, body, 1).ok());
    check(again == body);
  }

  const auto members = vantor::json::objectMembers(text);
  if (members) {
    check(valid);
    for (const auto& member : *members) {
      check(vantor::json::isValid(member.value));
      check(!member.value.empty());
    }
  }
  if (text.size() >= 2 && text.front() == '"') {
    const auto decoded = vantor::json::decodeString(text);
    if (decoded) check(valid);
  }
  return 0;
}
