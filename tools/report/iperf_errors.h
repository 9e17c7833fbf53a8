// What iperf3's common error texts mean for someone measuring a path, in Chinese and English.
#pragma once

#include <string>
#include <string_view>

#include "analysis.h"

namespace vantor::report {

// One sentence that explains the first common iperf3 error found in `text` (iperf3's own
// English words, as a report quotes them, in any letter case): the server not running or a
// firewall rejecting the connection, the server busy with another test, a time-out, a connection
// reset or cut, no route to the server. Empty when `text` holds none of them; the quoted text
// itself is never changed.
std::string explainIperfError(std::string_view text, Language language);

}  // namespace vantor::report
