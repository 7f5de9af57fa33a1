/*
 * Tests ManualExecutor, an executor on a fake clock that runs tasks only when runUntilIdle,
 * advance or runUntil is called. The same file tests RepeatingTimer on that executor, FakeClock's
 * separate monotonic, wall and continuous times, and LogThinner's count-based thinning. Each
 * timing check measures elapsed time from start_, which the fixture reads from the executor's
 * clock when it is built.
 */
#include "platform/dispatch/manual_executor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dispatch/log_thinner.h"
#include "platform/dispatch/repeating_timer.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

class ManualExecutorTest : public ::testing::Test {
 protected:
  Duration sinceStart() const { return executor_.clock().now() - start_; }

  ManualExecutor executor_;
  // Declared after executor_, so it is read from an executor that is already built.
  MonotonicTime start_ = executor_.clock().now();
};

TEST_F(ManualExecutorTest, DelayedTasksRunAtTheirDeadlineWithTheClockAtThatDeadline) {
  std::vector<std::pair<std::string, Duration>> ran;
  executor_.postAfter(30ms, [&] { ran.emplace_back("b", sinceStart()); });
  executor_.postAfter(10ms, [&] {
    ran.emplace_back("a", sinceStart());
    // Work posted from a task at its deadline runs in the same advance.
    executor_.post([&] { ran.emplace_back("a-followup", sinceStart()); });
  });
  // Neither deadline has been reached, so nothing runs and the call returns 0.
  EXPECT_EQ(executor_.runUntilIdle(), 0u);
  // Advancing 25 ms runs "a" and its follow-up with the clock at 10 ms; the next 5 ms reaches 30
  // ms for "b".
  executor_.advance(25ms);
  executor_.advance(5ms);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::make_pair(std::string("a"), Duration(10ms)));
  EXPECT_EQ(ran[1], std::make_pair(std::string("a-followup"), Duration(10ms)));
  EXPECT_EQ(ran[2], std::make_pair(std::string("b"), Duration(30ms)));
  EXPECT_EQ(sinceStart(), 30ms);
}

TEST_F(ManualExecutorTest, CancelledWorkNeverRuns) {
  bool ran = false;
  auto task = executor_.postAfter(10ms, [&] { ran = true; });
  // Cancelled before its deadline, so even a full second of advancing never runs it.
  task.cancel();
  executor_.advance(1s);
  EXPECT_FALSE(ran);
}

TEST_F(ManualExecutorTest, IsCurrentOnlyOnTheThreadThatMadeIt) {
  EXPECT_TRUE(executor_.isCurrent());
  bool elsewhere = true;
  // join() runs before the check, so the thread's write to elsewhere is complete and visible.
  std::thread([&] { elsewhere = executor_.isCurrent(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST_F(ManualExecutorTest, RunUntilWaitsForWorkPostedFromOtherThreads) {
  int value = 0;
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    executor_.post([&] { value = 42; });
  });
  // runUntil keeps running posted work until the predicate holds or 5 s pass; the other thread
  // posts after about 20 ms.
  EXPECT_TRUE(executor_.runUntil([&] { return value == 42; }, 5s));
  poster.join();
}

TEST_F(ManualExecutorTest, RepeatingTimerFiresOnAbsoluteDeadlinesWithoutDrift) {
  RepeatingTimer timer;
  std::vector<Duration> fired;
  timer.start(executor_, 33ms, [&] { fired.push_back(sinceStart()); });
  // Advance in uneven steps: the firings must still land on exact multiples of the interval.
  for (Duration step : {7ms, 40ms, 3ms, 50ms, 1ms, 100ms}) {
    executor_.advance(step);
  }
  // With no initial delay the first firing is at 0; the steps add up to 201 ms, so the firings are
  // 0, 33, …, 198, seven in all.
  std::vector<Duration> expected;
  for (int k = 0; k * 33 <= 201; ++k) {
    expected.push_back(Duration(33ms) * k);
  }
  EXPECT_EQ(fired, expected);
}

TEST_F(ManualExecutorTest, RepeatingTimerSkipsMissedDeadlinesInsteadOfBursting) {
  RepeatingTimer timer;
  std::vector<Duration> fired;
  timer.start(
      executor_, 10ms,
      [&] {
        fired.push_back(sinceStart());
        if (fired.size() == 2) {
          // A long stall inside the callback: the timer must not fire the missed ticks in a burst.
          executor_.fakeClock().advance(35ms);
        }
      },
      10ms);
  executor_.advance(100ms);
  // The stall ended at 55 ms: the deadlines at 30, 40 and 50 ms collapse into one late firing,
  // and the timer goes back to its original grid at 60 ms.
  const std::vector<Duration> expected = {10ms, 20ms, 55ms, 60ms, 70ms, 80ms, 90ms, 100ms};
  EXPECT_EQ(fired, expected);
}

TEST_F(ManualExecutorTest, StoppingATimerFromItsCallbackStopsIt) {
  RepeatingTimer timer;
  int count = 0;
  timer.start(executor_, 10ms, [&] {
    if (++count == 3) {
      // Stopping from inside the third firing must prevent a fourth, although the advance
      // continues to 1 s.
      timer.stop();
    }
  });
  executor_.advance(1s);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(timer.isRunning());
}

TEST(FakeClockTest, WallClockStepsDoNotMoveMonotonicTime) {
  FakeClock clock;
  const auto monotonic = clock.now();
  const auto wall = clock.wallNow();
  // Moves only wall time back two hours; monotonic time stays where it was.
  clock.setWallTime(wall - std::chrono::hours(2));
  EXPECT_EQ(clock.now(), monotonic);
  clock.advance(5s);
  EXPECT_EQ(clock.now() - monotonic, 5s);
  EXPECT_EQ(clock.wallNow(), wall - std::chrono::hours(2) + std::chrono::seconds(5));
  const auto continuous = clock.continuousNow();
  // sleepFor moves only continuous time: monotonic stays at 5 s, while continuous gains the full
  // minute.
  clock.sleepFor(1min);
  EXPECT_EQ(clock.now() - monotonic, 5s);
  EXPECT_EQ(clock.continuousNow() - continuous, 1min);
}

TEST(LogThinnerTest, LogsTheFirstOccurrencesThenEveryNth) {
  struct Case {
    uint64_t first, every, occurrence;
    bool logged;
  };
  // With first 3 and every 100, occurrences 1 to 3 and each multiple of 100 are logged, and 4, 99
  // and 101 are not; occurrence 0 never is, and first 0 logs only the multiples.
  const Case cases[] = {
      {3, 100, 1, true},     {3, 100, 3, true},     {3, 100, 4, false},  {3, 100, 99, false},
      {3, 100, 100, true},   {3, 100, 101, false},  {3, 100, 200, true}, {3, 300, 300, true},
      {3, 1000, 999, false}, {3, 1000, 1000, true}, {0, 150, 150, true}, {0, 150, 1, false},
      {3, 100, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogThinner(c.first, c.every).shouldLog(c.occurrence), c.logged)
        << "first " << c.first << " every " << c.every << " occurrence " << c.occurrence;
  }
  LogThinner counting(3, 100);
  int logged = 0;
  // record counts from 1, so 1000 calls log 1, 2 and 3 plus the ten multiples of 100 up to 1000.
  for (int i = 0; i < 1000; ++i) {
    logged += counting.record() ? 1 : 0;
  }
  EXPECT_EQ(logged, 3 + 10);
}

}  // namespace
}  // namespace vorlane
