// One measurement run with options that have passed validation.
#pragma once

#include <ostream>

#include "cli/options.h"
#include "platform/console.h"
#include "platform/resolver.h"
#include "platform/wipe.h"

namespace vantor {

// What a test may put in place of the real parts of a run. Left empty, the real ones are used.
struct RunSeams {
  // When set, the driver keeps the test key in this buffer (owned by the caller), so that a
  // test can see that it is all zeros once the run has returned.
  SecretBytes* keyBuffer = nullptr;
  // The name lookup behind the server address resolution.
  IPv4Lookup lookup;
};

// Runs one measurement as `options` describe, reading the test key from `in` when asked to,
// and returns the exit status: 0 for a completed and saved run, 1 for every failure. Normal
// output goes to `out`; failures go to `err` with their final text. From the moment the key is
// obtained, an interrupt or termination signal cancels the run instead of ending the process;
// the key is overwritten with zeros on every return.
int runMeasurement(const Options& options, InputFile in, std::ostream& out, std::ostream& err,
                   const RunSeams& seams = {});

}  // namespace vantor
