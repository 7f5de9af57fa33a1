/*
 * Exercises SerialQueue through its posting calls: async and post queue work, after schedules work
 * for a deadline and returns a ScheduledTask that can be cancelled, and sync waits for a task to
 * finish. The tests use an empty sync as a barrier, because everything posted before it has run
 * once it returns. The Gate helper parks the queue's thread inside a task so later work piles up
 * behind it in a known state. Other tests check running order, that destroying the queue discards
 * pending work without deadlocking, and that sync on the queue's own thread and VORLANE_ASSERT_ON
 * off it both abort.
 */
#include "platform/dispatch/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlane {
namespace {

using namespace std::chrono_literals;

// Holds a queue busy until released, so tests can queue work behind it deterministically.
class Gate {
 public:
  // Posts a task that waits on the condition variable until open() sets open_, so every task
  // posted after this call stays queued; the predicate form of wait also covers open() having run
  // before the task starts.
  void block(SerialQueue& queue) {
    queue.async([this] {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
    });
  }
  // The flag is set under the mutex before notifying, so the waiting task cannot check open_, miss
  // the notification and then sleep forever.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(SerialQueueTest, RunsTasksInPostingOrderOnItsOwnThread) {
  auto queue = SerialQueue::create("com.vorlane.test.order");
  std::vector<int> order;
  std::atomic<bool> allOnQueue = true;
  for (int i = 0; i < 200; ++i) {
    // i is captured by value and everything else by reference; order is written only from the
    // queue's thread, and the sync below makes those writes visible before the asserts read them.
    queue->async([&, i] {
      allOnQueue = allOnQueue && queue->isCurrent();
      order.push_back(i);
    });
  }
  // The empty sync returns only after all 200 earlier tasks have run, because the queue runs its
  // tasks one at a time.
  queue->sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[i], i);
  }
  EXPECT_TRUE(allOnQueue);
  // The test thread is not the queue's thread, so isCurrent must report false here.
  EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueueTest, DelayedTasksRunByDeadlineAndPlainPostsDoNotStarveThem) {
  auto queue = SerialQueue::create("com.vorlane.test.delay");
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
  };
  std::promise<void> done;
  // The tasks are posted as late, early, now, yet they must run as now, early, late: the plain
  // task runs at once, and each delayed task runs by its own deadline, whatever order it was
  // posted in.
  queue->after(40ms, [&] {
    record("late");
    done.set_value();
  });
  queue->after(10ms, [&] { record("early"); });
  queue->async([&] { record("now"); });
  // Only the 40 ms task fulfils the promise, so a ready future means all three tasks have run; the
  // 5 s bound turns a hang into a failure.
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SerialQueueTest, CancellingQueuedDelayedWorkMakesItANoOp) {
  auto queue = SerialQueue::create("com.vorlane.test.cancel");
  Gate gate;
  gate.block(*queue);
  std::atomic<bool> ran = false;
  // A zero delay makes the work due at once, but the gate keeps the queue thread busy, so the work
  // cannot run yet.
  ScheduledTask task = queue->after(0ms, [&] { ran = true; });
  // The work is already due and queued behind the gate when it is cancelled.
  std::this_thread::sleep_for(5ms);
  task.cancel();
  // Opening the gate only after the cancel, then draining with sync, means ran is checked after
  // the moment the task would have run.
  gate.open();
  queue->sync([] {});
  EXPECT_FALSE(ran);
  EXPECT_TRUE(task.isCancelled());
}

TEST(SerialQueueTest, DestroyingTheQueueDropsPendingWork) {
  std::atomic<int> ran = 0;
  {
    auto queue = SerialQueue::create("com.vorlane.test.drop");
    // Ten seconds is far beyond the end of this scope, so the task is still pending when the queue
    // is destroyed at the closing brace.
    queue->after(10s, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 0);
}

TEST(SerialQueueTest, DroppedWorkWhoseCapturesPostOnDestructionDoesNotDeadlock) {
  // A capture whose destructor posts to the queue that is dropping it (through a plain pointer,
  // as components holding an Executor& do).
  struct PostsWhenDestroyed {
    explicit PostsWhenDestroyed(SerialQueue* target) : queue(target) {}
    ~PostsWhenDestroyed() {
      // Runs while the queue is discarding the task that owns this capture, so it re-enters the
      // queue from inside that queue's own teardown.
      queue->post([] {});
    }
    SerialQueue* queue;
  };
  auto queue = SerialQueue::create("com.vorlane.test.dropcapture");
  // The capture is the only owner of the PostsWhenDestroyed object, so its destructor runs exactly
  // when the queue drops this task.
  queue->after(10s, [capture = std::make_shared<PostsWhenDestroyed>(queue.get())] {});
  auto destroyed = std::make_shared<std::promise<void>>();
  auto finished = destroyed->get_future();
  // Detached so that a deadlock fails the test instead of hanging it.
  std::thread([queue = std::move(queue), destroyed]() mutable {
    // Resetting the moved pointer on this thread is meant to destroy the queue here, which
    // discards the pending task and runs the posting destructor.
    queue.reset();
    destroyed->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
}

TEST(SerialQueueTest, ALastReferenceDroppedOnTheQueueItselfDoesNotDeadlock) {
  auto queue = SerialQueue::create("com.vorlane.test.self");
  std::promise<void> done;
  auto* raw = queue.get();
  // The task owns the queue it runs on, so resetting inside it destroys the queue from the queue's
  // own thread; the raw pointer is taken first because the move empties queue.
  raw->async([queue = std::move(queue), &done]() mutable {
    queue.reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueueDeathTest, SyncFromItsOwnQueueAborts) {
  // The threadsafe style re-runs the test binary to execute the death statement, rather than
  // forking a process that already has queue threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner sync runs on the queue's own thread and would wait for a task that cannot start
  // until the outer one ends, so it must abort with this message instead.
  EXPECT_DEATH(
      {
        auto queue = SerialQueue::create("com.vorlane.test.sync");
        queue->sync([&] { queue->sync([] {}); });
      },
      "sync called on its own queue");
}

TEST(SerialQueueDeathTest, OnQueueAssertionAbortsOffTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = SerialQueue::create("com.vorlane.test.assert");
  // Off the queue the assertion must abort with a message that names the queue; the same check
  // inside sync must pass.
  EXPECT_DEATH(VORLANE_ASSERT_ON(*queue), "must run on com.vorlane.test.assert");
  bool passed = false;
  queue->sync([&] {
    VORLANE_ASSERT_ON(*queue);
    passed = true;
  });
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace vorlane
