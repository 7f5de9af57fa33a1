/*
 * Aborts with a message naming the function and the executor's label.
 */
#include "platform/dispatch/executor.h"

namespace vorlane {

void failOffQueue(const Executor& executor, const char* function) {
  fatal(std::string(function) + " must run on " + executor.label());
}

}  // namespace vorlane
