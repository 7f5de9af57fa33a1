#include "app/remote/loop/loop_frame_player.h"

#include <algorithm>

#include "app/core/logging/log_center.h"

namespace vorlane {

LoopFramePlayer::LoopFramePlayer(int fps, Executor& queue, FrameCallback onFrame)
    : fps_(fps), queue_(queue), onFrame_(std::move(onFrame)) {}

void LoopFramePlayer::append(SharedBytes jpeg) {
  VORLANE_ASSERT_ON(queue_);
  if (isReplaying_) {
    return;
  }
  if (frames_.size() >= kFrameLimit) {
    log(LogLevel::warning, LogCategory::pipeline,
        "loop frame buffer reached limit of " + std::to_string(kFrameLimit));
    return;
  }
  frames_.push_back(std::move(jpeg));
}

void LoopFramePlayer::startReplay() {
  VORLANE_ASSERT_ON(queue_);
  if (frames_.empty() || isReplaying_) {
    return;
  }
  isReplaying_ = true;
  currentIndex_ = 0;
  // The engine clamps the rate already; the player does too, so a rate of 0 (or less) can never
  // make a zero or negative interval.
  const int rate = std::clamp(fps_, kMinFps, kMaxFps);
  const auto interval =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate));
  // The timer is owned by the player, so destroying the player stops the replay.
  timer_.start(queue_, interval, [this] { tick(); });
}

void LoopFramePlayer::tick() {
  if (!isReplaying_ || frames_.empty()) {
    return;
  }
  SharedBytes frame = frames_[currentIndex_];
  currentIndex_ = (currentIndex_ + 1) % frames_.size();
  onFrame_(frame);
}

void LoopFramePlayer::stop() {
  VORLANE_ASSERT_ON(queue_);
  timer_.stop();
  isReplaying_ = false;
  frames_.clear();
  currentIndex_ = 0;
}

}  // namespace vorlane
