// Loading the probe server's key.
#include "server_key.h"

#include <fstream>
#include <string_view>

#include "platform/unicode.h"

namespace vantor {
namespace {

Result<SecretBytes> checkedKey(std::string_view text, const std::string& source) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.size() < kMinKeySize || trimmed.size() > kMaxKeySize) {
    return Error("the key in " + source + " must be " + std::to_string(kMinKeySize) + " to " +
                 std::to_string(kMaxKeySize) + " bytes long once white space is trimmed");
  }
  return SecretBytes(trimmed.data(), trimmed.size());
}

}  // namespace

Result<SecretBytes> loadServerKey(const std::optional<std::string>& keyFile,
                                  const std::optional<std::string>& token) {
  if (keyFile) {
    const std::string source = "key file \"" + *keyFile + "\"";
    std::ifstream file(*keyFile, std::ios::binary);
    if (!file) return Error("cannot open " + source);
    // One byte more than the limit tells a file at the limit from a larger one.
    std::string content(kMaxKeyFileSize + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    const bool failed = file.bad();
    content.resize(static_cast<std::size_t>(file.gcount()));
    if (failed) {
      secureWipe(content);
      return Error("cannot read " + source);
    }
    if (content.size() > kMaxKeyFileSize) {
      secureWipe(content);
      return Error(source + " is larger than " + std::to_string(kMaxKeyFileSize) + " bytes");
    }
    auto key = checkedKey(content, source);
    secureWipe(content);
    return key;
  }
  if (!token || token->empty()) {
    return Error("no key: set PROBE_TOKEN or use --key-file PATH");
  }
  return checkedKey(*token, "PROBE_TOKEN");
}

}  // namespace vantor
