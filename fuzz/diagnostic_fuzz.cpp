// libFuzzer target: iperfDiagnostic gives one short, trimmed line of valid UTF-8 for any text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "runner/iperf_run.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = vantor::iperfDiagnostic(text);
  check(vantor::toValidUtf8(excerpt) == excerpt);
  check(vantor::countRunes(excerpt) <= 250);
  for (const unsigned char c : excerpt) check(c >= 0x20 && c != 0x7f);
  // Excerpts of excerpts change nothing but a trailing space left by the cut.
  const std::string again = vantor::iperfDiagnostic(excerpt);
  check(again == vantor::trimSpace(excerpt));
  return 0;
}
