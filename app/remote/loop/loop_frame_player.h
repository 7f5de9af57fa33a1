#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/repeating_timer.h"

namespace vorlane {

// Keeps the frames of one generated loop as they arrive and, once the loop is complete, replays
// them endlessly in order at a fixed rate. Runs on the engine's executor: every operation and
// every tick happens there.
class LoopFramePlayer {
 public:
  using FrameCallback = std::function<void(const SharedBytes& jpeg)>;

  static constexpr size_t kFrameLimit = 3000;
  static constexpr int kDefaultFps = 20;
  static constexpr int kMinFps = 1;
  static constexpr int kMaxFps = 120;

  LoopFramePlayer(int fps, Executor& queue, FrameCallback onFrame);

  // The replay rate; read when the replay starts.
  int fps() const { return fps_; }
  void setFps(int fps) { fps_ = fps; }

  // Adds a frame; ignored while replaying; past kFrameLimit the frame is dropped with a warning.
  void append(SharedBytes jpeg);
  // Hands out frame 0 at once, then one frame every 1/fps seconds, wrapping around. Does nothing
  // without frames or while already replaying.
  void startReplay();
  // Ends the replay and empties the buffer; the player can be filled and started again.
  void stop();

  bool isReplaying() const { return isReplaying_; }
  size_t frameCount() const { return frames_.size(); }

 private:
  void tick();

  std::vector<SharedBytes> frames_;
  int fps_;
  size_t currentIndex_ = 0;
  RepeatingTimer timer_;
  Executor& queue_;
  FrameCallback onFrame_;
  bool isReplaying_ = false;
};

}  // namespace vorlane
