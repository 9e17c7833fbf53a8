// The probe server's key: from a file or the PROBE_TOKEN value, trimmed and checked.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "platform/result.h"
#include "platform/wipe.h"

namespace vantor {

// A key file larger than this is refused unread, whatever it holds.
inline constexpr std::size_t kMaxKeyFileSize = 4096;

// The key, trimmed and checked by trimmedKey (protocol/key_text.h) as clients check theirs. Taken
// from the file `keyFile` when given, else from `token` (the value of PROBE_TOKEN; empty counts as
// absent). Every intermediate copy is wiped. The error's text is final and never contains key
// bytes. When the key file's group or other users may read or write it and `warning` is not null, a
// one-line warning that says so is stored there.
Result<SecretBytes> loadServerKey(const std::optional<std::string>& keyFile,
                                  const std::optional<std::string>& token,
                                  std::string* warning = nullptr);

// Random bytes in a generated key, written as twice as many lowercase hex digits.
inline constexpr std::size_t kGeneratedKeyBytes = 32;

// Makes a new random key and writes it, in hex with a newline, to a new file at `path` that
// only its owner may read and write (never replacing anything there), or to `out` when `path`
// is "-". With `replace`, the key replaces what `path` holds at once, by replaceSecretFile (the
// old file's owner and mode kept). The error's text is final (for a file that exists without
// `replace`, it names --replace); the key is wiped from memory once written.
Status writeNewKey(const std::string& path, std::ostream& out, bool replace = false);

}  // namespace vantor
