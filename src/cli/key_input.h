// Obtaining the test key: from standard input, the PROBE_TOKEN variable or a hidden prompt.
#pragma once

#include <cstddef>
#include <ostream>

#include "platform/console.h"
#include "platform/result.h"
#include "platform/wipe.h"

namespace vantor {

inline constexpr const char* kProbeTokenVariable = "PROBE_TOKEN";
inline constexpr const char* kKeyPrompt = "请输入网页测试密钥（输入不会显示）：";

inline constexpr const char* kKeyStdinReadFailed = "读取测试密钥失败。";
inline constexpr const char* kKeyNeedsConsole = "请在终端交互输入测试密钥，或使用 --token-stdin。";
inline constexpr const char* kKeyHiddenReadFailed = "无法读取测试密钥。";
inline constexpr const char* kKeyBadLength = "测试密钥长度不正确，请复制网页使用的同一密钥。";

// At most this many bytes are taken from standard input for the key line.
inline constexpr std::size_t kKeyLineLimit = 1025;

// Returns the test key, trimmed and checked by trimmedKey (protocol/key_text.h), as a
// buffer the caller owns. The source is, in this order: one line of `in` when `fromStdin` is
// set (up to and including the first line feed, at most 1025 bytes, the end of input or the
// limit also ending it); else the PROBE_TOKEN variable when it is not empty; else a line typed
// at a hidden prompt on the console `in`, the prompt and then a newline being written to
// `promptOut`. An interrupt or termination signal during the prompt restores the terminal and
// ends the process as the signal would. On failure the error carries one of the four messages
// above and nothing else is written. Every copy of the key made on the way is overwritten
// with zeros, and the key is never written anywhere.
Result<SecretBytes> readProbeKey(InputFile in, std::ostream& promptOut, bool fromStdin);

}  // namespace vantor
