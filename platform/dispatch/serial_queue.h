#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/executor.h"

namespace vorlane {

// One named thread that runs tasks in FIFO order, with delayed tasks ordered by deadline on the
// system's monotonic clock. Logic with timers that tests must drive takes an Executor instead, so
// a ManualExecutor can stand in.
//
// Destroying the queue drops the tasks that have not run; a task already running finishes first.
// Destroy it from another thread (its owner's); destroyed from its own thread, it lets the thread
// finish the current task and exit by itself.
class SerialQueue final : public Executor, public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue() override;

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task) override;
  ScheduledTask postAt(MonotonicTime deadline, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override;
  std::string label() const override { return label_; }

  // Same as post().
  void async(Task task) { post(std::move(task)); }
  // Runs the task on the queue and waits for it. Calling it from the queue itself would wait
  // forever, so that aborts.
  void sync(const Task& task);
  // Same as postAfter().
  ScheduledTask after(Duration delay, Task task) { return postAfter(delay, std::move(task)); }

 private:
  struct State;
  explicit SerialQueue(std::string label);
  static void run(const std::shared_ptr<State>& state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vorlane
