// Console services on POSIX terminals.
#include <unistd.h>

#include "platform/console.h"

namespace vantor {

InputFile standardInput() { return InputFile{STDIN_FILENO}; }

}  // namespace vantor
