#pragma once

#include <memory>

#include "platform/dispatch/executor.h"

namespace vorlane {

// The process's main executor: the UI event loop in the application, a ManualExecutor in tests.
// Set once at start-up, before anything posts to it; null until then.
void setMainExecutor(std::shared_ptr<Executor> executor);
std::shared_ptr<Executor> mainExecutor();

}  // namespace vorlane
