// Thread priority on Windows.
#include <windows.h>

#include "platform/thread.h"

namespace vantor {

// Windows stamps UDP arrivals only on capable adapters of recent versions, so the round trip
// ends when the receiving thread runs: at the highest priority of its process's class, work of
// normal priority (a browser, an encoder, a build) cannot hold it back.
void raiseThreadPriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

}  // namespace vantor
