#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/fatal.h"
#include "platform/dispatch/clock.h"

namespace vorlane {

using Task = std::function<void()>;

// A handle to delayed work. Cancelling it makes the work a no-op, even when the work is already
// queued to run; cancelling twice or after the work ran is harmless. Copies share one flag.
class ScheduledTask {
 public:
  ScheduledTask() = default;
  explicit ScheduledTask(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) {
      cancelled_->store(true);
    }
  }
  bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
  bool isValid() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Something that runs tasks one at a time, in order: a serial queue, the UI's main loop, or a
// manually driven executor in tests.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs the task soon, after every task posted before it.
  virtual void post(Task task) = 0;

  // Runs the task when the executor's clock reaches the deadline.
  virtual ScheduledTask postAt(MonotonicTime deadline, Task task) = 0;

  ScheduledTask postAfter(Duration delay, Task task) {
    return postAt(clock().now() + delay, std::move(task));
  }

  // True when called from a task of this executor (or, for the main executor, on its thread).
  virtual bool isCurrent() const = 0;

  virtual const Clock& clock() const = 0;

  virtual std::string label() const = 0;
};

// Shared by the helpers that wrap a task so that it checks a cancellation flag before running.
inline Task guardedByCancellation(const std::shared_ptr<std::atomic<bool>>& cancelled, Task task) {
  return [cancelled, task = std::move(task)] {
    if (!cancelled->load()) {
      task();
    }
  };
}

[[noreturn]] void failOffQueue(const Executor& executor, const char* function);

}  // namespace vorlane

// Asserts that the calling code runs on the given executor. Kept in every build: work that must
// run on a queue starts with it.
#define VORLANE_ASSERT_ON(executor)                             \
  do {                                                          \
    if (!(executor).isCurrent()) {                              \
      ::vorlane::failOffQueue((executor), __PRETTY_FUNCTION__); \
    }                                                           \
  } while (false)
