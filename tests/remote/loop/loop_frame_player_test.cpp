/*
 * Tests LoopFramePlayer on a ManualExecutor whose clock moves only when a test advances it, so
 * replay times can be compared exactly. The fixture's player records two things for each delivered
 * frame: its last byte, which is the frame's tag, and the time elapsed since start_. The tests
 * cover replay order and period, a single frame that repeats, a repeated start, frames appended
 * during replay, the 3000-frame cap, stop, rates that are out of range, and destruction.
 */
#include "app/remote/loop/loop_frame_player.h"

#include <gtest/gtest.h>

#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

// The tag is the last byte so the fixture's callback can read it back with back().
SharedBytes frame(uint8_t tag) {
  return std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, tag});
}

class LoopFramePlayerTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, not the player, so the returned player can move out of this
  // helper.
  LoopFramePlayer makePlayer(int fps = LoopFramePlayer::kDefaultFps) {
    return LoopFramePlayer(fps, executor_, [this](const SharedBytes& jpeg) {
      delivered_.push_back(jpeg->back());
      times_.push_back(executor_.clock().now() - start_);
    });
  }

  ManualExecutor executor_;
  // start_ is declared after executor_, so it reads the clock of an executor that is already
  // built. A test may reset it before each case.
  MonotonicTime start_ = executor_.clock().now();
  std::vector<uint8_t> delivered_;
  std::vector<Duration> times_;
};

TEST_F(LoopFramePlayerTest, ReplaysInOrderFromTheFirstFrameAtOnceAtAFixedPeriod) {
  auto player = makePlayer(30);
  for (uint8_t tag : {0, 1, 2}) {
    player.append(frame(tag));
  }
  player.startReplay();
  executor_.runUntilIdle();
  EXPECT_EQ(delivered_, (std::vector<uint8_t>{0}));
  // The first frame is delivered at once, without waiting one period.
  EXPECT_EQ(times_.front(), 0ns);
  // A rate change after the start does not change the running replay.
  player.setFps(5);
  // At 30 fps the period is about 33.33 ms, and six periods fit in 200 ms. Ticks at 0 plus six
  // more give seven deliveries, cycling 0,1,2,0,1,2,0.
  executor_.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(delivered_, (std::vector<uint8_t>{0, 1, 2, 0, 1, 2, 0}));
  // The expected period is 1/30 s converted to Duration. Each time must be an exact multiple of
  // it, so the player may not drift.
  const Duration period =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 30));
  for (size_t i = 0; i < times_.size(); ++i) {
    EXPECT_EQ(times_[i], period * static_cast<int64_t>(i));
  }
}

TEST_F(LoopFramePlayerTest, OneFrameRepeatsAndAppendsDuringReplayAreIgnored) {
  auto player = makePlayer();
  player.append(frame(7));
  player.startReplay();
  player.startReplay();  // a second start makes no second timer
  // This append comes after the replay started. It is dropped, and frameCount stays 1.
  player.append(frame(8));
  // The default rate is 20 fps, so 100 ms of advance holds ticks at 0, 50 and 100 ms, and the
  // single frame is delivered three times.
  executor_.advance(std::chrono::milliseconds(100));  // 20 fps: ticks at 0, 50, 100 ms
  EXPECT_EQ(delivered_, (std::vector<uint8_t>{7, 7, 7}));
  EXPECT_EQ(player.frameCount(), 1u);
}

TEST_F(LoopFramePlayerTest, KeepsTheFirst3000FramesAndWarnsForEveryDrop) {
  testing::ScopedLogCapture capture;
  auto player = makePlayer();
  // Appends 3002 frames. The first 3000 are kept, and each of the two extra frames is dropped with
  // its own warning.
  for (int i = 0; i < 3002; ++i) {
    player.append(frame(static_cast<uint8_t>(i % 256)));
  }
  EXPECT_EQ(player.frameCount(), LoopFramePlayer::kFrameLimit);
  EXPECT_EQ(capture->count("loop frame buffer reached limit of 3000"), 2u);
  const auto entries = capture->entries();
  // The last entry is the drop warning. It is a pipeline warning that is not shown to the user and
  // carries no metadata.
  EXPECT_EQ(entries.back().level, LogLevel::warning);
  EXPECT_EQ(entries.back().category, LogCategory::pipeline);
  EXPECT_FALSE(entries.back().userVisible);
  EXPECT_TRUE(entries.back().metadata.empty());
  player.startReplay();
  executor_.runUntilIdle();
  // Replay starts with tag 0, which shows that the earliest frames were kept and the newest
  // dropped.
  EXPECT_EQ(delivered_, (std::vector<uint8_t>{0}));
}

TEST_F(LoopFramePlayerTest, StopEmptiesTheBufferAndAnEmptyPlayerDoesNotStart) {
  auto player = makePlayer();
  // Starting with an empty buffer does nothing.
  player.startReplay();
  EXPECT_FALSE(player.isReplaying());
  player.append(frame(1));
  player.startReplay();
  executor_.runUntilIdle();
  // stop ends the replay and empties the buffer. No delivery follows, even after 1 s.
  player.stop();
  executor_.advance(1s);
  EXPECT_EQ(delivered_, (std::vector<uint8_t>{1}));
  EXPECT_EQ(player.frameCount(), 0u);
  // After stop the buffer is empty, so start is refused again.
  player.startReplay();
  EXPECT_FALSE(player.isReplaying());
  // Filled again, it plays again.
  player.append(frame(2));
  player.startReplay();
  executor_.runUntilIdle();
  EXPECT_EQ(delivered_, (std::vector<uint8_t>{1, 2}));
}

TEST_F(LoopFramePlayerTest, GuardsAgainstARateOfZeroOrOutOfRange) {
  struct Case {
    int fps;
    Duration period;
  };
  // Rates of 0 and -3 fall back to a 1 s period. A rate of 1000 is capped at 120 fps.
  const Case cases[] = {
      {0, 1s},
      {-3, 1s},
      {1000, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 120))}};
  for (const Case& c : cases) {
    delivered_.clear();
    times_.clear();
    start_ = executor_.clock().now();
    auto player = makePlayer(c.fps);
    player.append(frame(1));
    player.startReplay();
    // Advancing exactly one period yields the tick at 0 and one more, whose time must equal that
    // period.
    executor_.advance(c.period);
    ASSERT_EQ(times_.size(), 2u) << c.fps;
    EXPECT_EQ(times_[1], c.period) << c.fps;
    // Ends this case's replay before the vectors are cleared for the next case.
    player.stop();
  }
}

TEST_F(LoopFramePlayerTest, DestroyingThePlayerEndsTheReplay) {
  {
    auto player = makePlayer();
    player.append(frame(1));
    player.startReplay();
    executor_.runUntilIdle();
  }
  // The player left scope before this advance, and no delivery follows, so its timer did not
  // outlive it.
  executor_.advance(1s);
  EXPECT_EQ(delivered_.size(), 1u);
}

}  // namespace
}  // namespace vorlane
