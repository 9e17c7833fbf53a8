// The standard output streams on POSIX systems: the C++ library's own.
#include <iostream>

#include "platform/console_out.h"

namespace vantor {

std::ostream& standardOutput() { return std::cout; }

std::ostream& standardError() { return std::cerr; }

}  // namespace vantor
