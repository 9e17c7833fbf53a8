// One measurement run with validated options.
#include "cli/run.h"

namespace vantor {

int runMeasurement(const Options&, InputFile, std::ostream&, std::ostream& err) {
  // The measurement steps are not part of this build yet; saying so beats pretending to run.
  err << "测量功能尚未构建。\n";
  return 1;
}

}  // namespace vantor
