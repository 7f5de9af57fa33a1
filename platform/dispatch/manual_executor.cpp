/*
 * Keeps tasks in a map ordered by deadline and then by a rising sequence number, so tasks with
 * equal deadlines run in the order they were posted. runOneDueTask pops the earliest task once the
 * fake clock has reached its deadline. advance moves the clock from one deadline to the next, and
 * runUntil sleeps on a condition variable until post or postAt signals.
 */
#include "platform/dispatch/manual_executor.h"

namespace vorlane {

ManualExecutor::ManualExecutor(std::shared_ptr<FakeClock> clock, std::string label)
    : clock_(std::move(clock)), label_(std::move(label)), owner_(std::this_thread::get_id()) {}

void ManualExecutor::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    // A posted task's deadline is the current fake time, so it is due at once but runs after any
    // task whose deadline is earlier.
    tasks_.emplace(std::make_pair(clock_->now(), nextSequence_++), std::move(task));
  }
  posted_.notify_all();
}

ScheduledTask ManualExecutor::postAt(MonotonicTime deadline, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    // A cancelled task stays queued and runs as a no-op when its deadline comes.
    tasks_.emplace(std::make_pair(deadline, nextSequence_++),
                   guardedByCancellation(cancelled, std::move(task)));
  }
  posted_.notify_all();
  return ScheduledTask(cancelled);
}

bool ManualExecutor::isCurrent() const {
  return std::this_thread::get_id() == owner_;
}

bool ManualExecutor::runOneDueTask() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    // The lock is released before the task runs, so the task can post to this executor without
    // deadlocking on the mutex.
    if (tasks_.empty() || tasks_.begin()->first.first > clock_->now()) {
      return false;
    }
    task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
  }
  task();
  return true;
}

size_t ManualExecutor::runUntilIdle() {
  VORLANE_CHECK(isCurrent(), "ManualExecutor runs tasks only on the thread that made it");
  size_t count = 0;
  while (runOneDueTask()) {
    ++count;
  }
  return count;
}

size_t ManualExecutor::advance(Duration delta) {
  VORLANE_CHECK(delta >= Duration::zero(), "time moves forward only");
  // The target is fixed before any task runs, so tasks that advance the clock themselves do not
  // push it further.
  const MonotonicTime target = clock_->now() + delta;
  size_t count = runUntilIdle();
  while (true) {
    MonotonicTime next;
    {
      std::lock_guard lock(mutex_);
      // Stops at the first deadline past the target. With the clock at 0, a delta of 100 ms and
      // tasks at 30 and 70 ms, the clock moves to 30 and then 70, running each task, and finally
      // to 100.
      if (tasks_.empty() || tasks_.begin()->first.first > target) {
        break;
      }
      next = tasks_.begin()->first.first;
    }
    // A deadline already in the past leaves the clock alone, since FakeClock is only moved forward
    // here.
    if (next > clock_->now()) {
      clock_->advance(next - clock_->now());
    }
    count += runUntilIdle();
  }
  if (target > clock_->now()) {
    clock_->advance(target - clock_->now());
  }
  count += runUntilIdle();
  return count;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (true) {
    runUntilIdle();
    if (done()) {
      return true;
    }
    std::unique_lock lock(mutex_);
    // A due task, for instance one posted while done() ran, skips the wait and loops again.
    const bool due = !tasks_.empty() && tasks_.begin()->first.first <= clock_->now();
    if (!due) {
      // After a real-time timeout, due tasks are run once more and done() decides the result.
      if (posted_.wait_until(lock, giveUp) == std::cv_status::timeout) {
        lock.unlock();
        runUntilIdle();
        return done();
      }
    }
  }
}

size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace vorlane
