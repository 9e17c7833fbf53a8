// What the Windows files of the platform layer share: UTF-8 and UTF-16 conversions, the
// system's error texts and the start of Winsock.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

// `text` (UTF-8) as UTF-16 for the wide Win32 calls. Bytes that are not valid UTF-8 become
// U+FFFD, each on its own.
std::wstring widen(std::string_view text);

// `text` (UTF-16) as UTF-8. An unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for the Win32 or Winsock error `code`, on one line and without the
// trailing period's line break; "error N" when the system has no text for it.
std::string systemErrorText(unsigned long code);

// Starts Winsock 2.2 once for the process; later calls return the first outcome. False when
// the system refused.
bool winsockReady();

}  // namespace vantor
