/*
 * Keeps the main executor in a function-local slot behind a function-local mutex. Setting and
 * reading both copy the shared pointer under that lock, so any thread may call either.
 */
#include "platform/dispatch/main_executor.h"

#include <mutex>

namespace vorlane {

namespace {

std::mutex& mainMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Executor>& mainSlot() {
  static std::shared_ptr<Executor> executor;
  return executor;
}

}  // namespace

void setMainExecutor(std::shared_ptr<Executor> executor) {
  std::lock_guard lock(mainMutex());
  mainSlot() = std::move(executor);
}

std::shared_ptr<Executor> mainExecutor() {
  std::lock_guard lock(mainMutex());
  return mainSlot();
}

}  // namespace vorlane
