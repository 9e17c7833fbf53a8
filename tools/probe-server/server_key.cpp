// Loading the probe server's key.
#include "server_key.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/secret_file.h"
#include "protocol/key_text.h"

namespace vantor {
namespace {

// Turns key text into a checked secret, and makes new keys. loadServerKey picks one source, the
// file when a path is given and otherwise the token, and passes its text through checkedKey, which
// trims it and either returns SecretBytes or names the source and the allowed lengths. writeNewKey
// goes the other way: random bytes become hex text, which goes to the stream, over an existing
// file or into a new one. The token is only read here, so wiping it is left to the caller.
Result<SecretBytes> checkedKey(std::string_view text, const std::string& source) {
  const std::optional<std::string_view> key = trimmedKey(text);
  if (!key) {
    return Error("the key in " + source + " must be " + std::to_string(kMinKeyBytes) + " to " +
                 std::to_string(kMaxKeyBytes) + " bytes long once white space is trimmed");
  }
  return SecretBytes(key->data(), key->size());
}

}  // namespace

Result<SecretBytes> loadServerKey(const std::optional<std::string>& keyFile,
                                  const std::optional<std::string>& token, std::string* warning) {
  if (keyFile) {
    const std::string source = "key file \"" + *keyFile + "\"";
    auto file = readSecretFile(*keyFile, kMaxKeyFileSize);
    if (!file) {
      // The text is the step and the reason: "open: Permission denied".
      const std::string& text = file.error().message;
      // Puts the file's name between step and reason: "open: Permission denied" becomes "cannot
      // open key file "k": Permission denied". Text without ": " is appended whole after "cannot
      // read".
      const auto colon = text.find(": ");
      std::string message = colon == std::string::npos ? "cannot read " + source + ": " + text
                                                       : "cannot " + text.substr(0, colon) + " " +
                                                             source + text.substr(colon);
      // A service user that may not read the key is the usual cause: say who is who.
      if (file.error().kind == ErrorKind::denied) {
        if (const std::string hint = unreadableFileHint(*keyFile); !hint.empty()) {
          message += "; " + hint +
                     ": give the file to that user (chown) or let its group read it "
                     "(chgrp, chmod 640)";
        }
      }
      return Error(message);
    }
    if (file->exposedMode && warning) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", *file->exposedMode);
      *warning = "warning: users other than its owner have access to " + source + " (mode " + mode +
                 "); make it private with chmod 600";
    }
    if (file->bytes.size() > kMaxKeyFileSize) {
      secureWipe(file->bytes);
      return Error(source + " is larger than " + std::to_string(kMaxKeyFileSize) + " bytes");
    }
    // The wipe has to follow checkedKey, which reads the key from this buffer. It runs for a
    // rejected key too.
    auto key = checkedKey(file->bytes, source);
    secureWipe(file->bytes);
    return key;
  }
  // Reached only without a key file: one that cannot be read is an error above and never falls
  // back to the token.
  if (!token || token->empty()) {
    return Error("no key: set PROBE_TOKEN or use --key-file PATH");
  }
  return checkedKey(*token, "PROBE_TOKEN");
}

Status writeNewKey(const std::string& path, std::ostream& out, bool replace) {
  std::uint8_t raw[kGeneratedKeyBytes];
  if (!randomBytes(raw).ok()) {
    return Error("cannot make a key: the system's random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Reserves all 65 characters (2 * 32 + 1) at once, so that growing the string cannot leave
  // unwiped pieces of the key in freed memory.
  text.reserve(2 * sizeof raw + 1);
  for (std::uint8_t byte : raw) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  text += '\n';
  secureWipe(raw, sizeof raw);
  // Stays a success unless a branch stores an error. The branches do not return, so the wipe of
  // the text is reached on each of them.
  Status failure;
  if (path == "-") {
    out << text << std::flush;
  } else if (replace) {
    if (auto written = replaceSecretFile(path, text); !written.ok()) {
      failure = Error("cannot replace the key in \"" + path + "\": " + written.error().message);
    }
  } else if (auto written = writeNewFile(path, text, 0600); !written.ok()) {
    std::string message = "cannot write a new key to \"" + path + "\": " + written.error().message;
    if (written.error().kind == ErrorKind::exists) {
      message +=
          "; to replace the key in it, add --replace (then SIGHUP makes a running server "
          "read it)";
    }
    failure = Error(message);
  }
  secureWipe(text);
  return failure;
}

}  // namespace vantor
