#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/executor.h"

namespace vorlane {

// An executor for tests: tasks run only when the test asks, and time moves only through the
// FakeClock. The thread that creates it counts as "on the executor", so a test may call
// queue-confined methods directly. Posting is thread-safe; running is for the owning thread.
class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(),
                          std::string label = "manual");

  void post(Task task) override;
  ScheduledTask postAt(MonotonicTime deadline, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return *clock_; }
  std::string label() const override { return label_; }

  FakeClock& fakeClock() { return *clock_; }
  const std::shared_ptr<FakeClock>& sharedClock() const { return clock_; }

  // Runs every task that is due now, including tasks those tasks post. Returns how many ran.
  size_t runUntilIdle();

  // Moves the clock forward by `delta`, stopping at each deadline on the way to run what is due,
  // so delayed tasks see the clock at their own deadline.
  size_t advance(Duration delta);

  // For tests where other threads (network, PipeWire) post here: runs due tasks as they arrive
  // until `done` holds or the real-time limit passes. Returns whether `done` held.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Tasks queued and not yet run (cancelled delayed tasks included until their deadline).
  size_t pendingCount() const;

 private:
  bool runOneDueTask();

  std::shared_ptr<FakeClock> clock_;
  std::string label_;
  std::thread::id owner_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<std::pair<MonotonicTime, uint64_t>, Task> tasks_;
  uint64_t nextSequence_ = 0;
};

}  // namespace vorlane
