// The command-line driver.
#include "cli/cli.h"

namespace vantor {

int cli(const std::vector<std::string>&, InputFile, std::ostream&, std::ostream& err) {
  err << "not built yet\n";
  return 1;
}

}  // namespace vantor
