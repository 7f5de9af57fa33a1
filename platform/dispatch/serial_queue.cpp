#include "platform/dispatch/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace vorlane {

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  // Ordered by deadline, then by the order of posting.
  std::map<std::pair<MonotonicTime, uint64_t>, Task> tasks;
  uint64_t nextSequence = 0;
  bool stopping = false;
  std::thread::id threadId;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  // Held until the thread id is recorded, so no task can run before isCurrent() works.
  std::unique_lock lock(state_->mutex);
  thread_ = std::thread([state = state_, name = label_] {
    // Thread names are limited to 15 bytes: keep the most specific end of the label.
    const std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    pthread_setname_np(pthread_self(), shortName.c_str());
    run(state);
  });
  state_->threadId = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  // The dropped tasks are destroyed after the lock is released: their captures may hold the last
  // reference to objects whose destructors post work (here too, where it is then dropped).
  std::map<std::pair<MonotonicTime, uint64_t>, Task> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  dropped.clear();
  state_->wake.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      return;
    }
    // Plain posts are due now: the monotonic clock never goes back, so they keep FIFO order
    // among themselves, and delayed work that fell due earlier runs first (no starvation).
    state_->tasks.emplace(std::make_pair(std::chrono::steady_clock::now(), state_->nextSequence++),
                          std::move(task));
  }
  state_->wake.notify_one();
}

ScheduledTask SerialQueue::postAt(MonotonicTime deadline, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->tasks.emplace(std::make_pair(deadline, state_->nextSequence++),
                            guardedByCancellation(cancelled, std::move(task)));
    }
  }
  state_->wake.notify_one();
  return ScheduledTask(cancelled);
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == state_->threadId;
}

const Clock& SerialQueue::clock() const {
  return *SystemClock::shared();
}

void SerialQueue::sync(const Task& task) {
  VORLANE_CHECK(!isCurrent(), "SerialQueue::sync called on its own queue " + label_);
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  post([&] {
    task();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] {
    if (finished) {
      return true;
    }
    std::lock_guard stateLock(state_->mutex);
    return state_->stopping;
  });
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    if (state->tasks.empty()) {
      state->wake.wait(lock);
      continue;
    }
    auto first = state->tasks.begin();
    const MonotonicTime deadline = first->first.first;
    if (deadline > std::chrono::steady_clock::now()) {
      state->wake.wait_until(lock, deadline);
      continue;
    }
    Task task = std::move(first->second);
    state->tasks.erase(first);
    lock.unlock();
    task();
    // Destroy the task's captures before taking the lock again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace vorlane
