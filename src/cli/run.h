// One measurement run with options that have passed validation.
#pragma once

#include <memory>
#include <ostream>

#include "cli/options.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/interrupt.h"
#include "platform/resolver.h"
#include "platform/wipe.h"

namespace vantor {

// Holds a run's release actions in their order: on every return the signal notification is
// stopped and the context cancelled first, and only then is the key wiped.
class RunScope {
 public:
  explicit RunScope(SecretBytes& key) : key_(key) {}
  ~RunScope() {
    interrupts_.reset();
    if (ctx_) ctx_->cancel();
    key_.wipe();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  // Creates the run's context, which the first interrupt or termination signal cancels from
  // now until the scope ends.
  const ContextPtr& arm() {
    ctx_ = Context::withCancel(Context::background());
    interrupts_ = std::make_unique<InterruptNotification>(ctx_);
    return ctx_;
  }

 private:
  SecretBytes& key_;
  ContextPtr ctx_;
  std::unique_ptr<InterruptNotification> interrupts_;
};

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
