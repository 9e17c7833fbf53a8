// Thread priority on POSIX systems: left as it is.
#include "platform/thread.h"

namespace vantor {

// The system stamps each arriving datagram here (SO_TIMESTAMP), so a late receiving thread does
// not lengthen a round trip; and a higher priority would need privileges users do not have.
void raiseThreadPriority() {}

}  // namespace vantor
