// Test key input from standard input, the environment or a hidden console prompt.
#include "cli/key_input.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "protocol/key_text.h"

namespace vantor {
namespace {

constexpr std::size_t kStdinBufferBytes = 4096;

// Appends to `line` the bytes of `in` up to and including the first line feed, stopping early
// at the end of input or once kKeyLineLimit bytes have been taken. `line` has room reserved
// for the whole limit, so it never moves the key to a new allocation and leaves a copy behind.
Status readKeyLine(InputFile in, std::string& line) {
  std::array<char, kStdinBufferBytes> buffer{};
  line.reserve(kKeyLineLimit);
  Status failure;
  std::size_t taken = 0;
  bool lineEnded = false;
  while (!lineEnded && taken < kKeyLineLimit) {
    const auto n = readInput(in, buffer.data(), std::min(buffer.size(), kKeyLineLimit - taken));
    if (!n.ok()) {
      failure = Error(kKeyStdinReadFailed);
      break;
    }
    if (*n == 0) break;
    taken += *n;
    for (std::size_t i = 0; i < *n && !lineEnded; ++i) {
      line.push_back(buffer[i]);
      lineEnded = buffer[i] == '\n';
    }
  }
  secureWipe(buffer.data(), buffer.size());
  return failure;
}

Result<SecretBytes> keyFromText(std::string_view text) {
  const std::optional<std::string_view> key = trimmedKey(text);
  if (!key) return Error(kKeyBadLength);
  return SecretBytes(key->data(), key->size());
}

Result<SecretBytes> keyFromStdin(InputFile in) {
  std::string line;
  Status failure = readKeyLine(in, line);
  Result<SecretBytes> key =
      !failure.ok() ? Result<SecretBytes>(failure.error()) : keyFromText(line);
  secureWipe(line);
  return key;
}

Result<SecretBytes> keyFromPrompt(InputFile in, std::ostream& promptOut) {
  if (!isConsole(in)) return Error(kKeyNeedsConsole);
  promptOut << kKeyPrompt << std::flush;
  Result<SecretBytes> typed = readHiddenLine(in);
  promptOut << '\n' << std::flush;
  if (!typed.ok()) return Error(kKeyHiddenReadFailed);
  std::string text(reinterpret_cast<const char*>(typed->data()), typed->size());
  typed->wipe();
  Result<SecretBytes> key = keyFromText(text);
  secureWipe(text);
  return key;
}

}  // namespace

Result<SecretBytes> readProbeKey(InputFile in, std::ostream& promptOut, bool fromStdin) {
  if (fromStdin) return keyFromStdin(in);
  std::optional<std::string> token = getEnv(kProbeTokenVariable);
  if (token && !token->empty()) {
    // A value of white space alone is taken as it is and fails the length test; it does not
    // fall through to the prompt.
    Result<SecretBytes> key = keyFromText(*token);
    secureWipe(*token);
    return key;
  }
  return keyFromPrompt(in, promptOut);
}

}  // namespace vantor
