#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/capture/h264/h264_frame_message.h"
#include "platform/base/bytes.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/generation.h"
#include "platform/dispatch/log_thinner.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

class H264DecoderSession;

// Decodes the render server's H.264 frames into BGRA pixel buffers stamped with their arrival
// time (uptime nanoseconds from the queue's clock, when the access unit was submitted) and the
// guard state sent along with them.
//
// The decoder is used on its owner's queue (the engine queue): decode(), reset() and the output
// closure all run there. The decoding itself runs on a worker (its own serial queue unless one is
// given); results hop back to the owner's queue, where those of a session that has since been
// reset are dropped by the generation counter.
//
// It waits for a key frame after creation and after every failure, rebuilds its session whenever
// a key frame brings different parameter sets, and logs failures thinned (the first three, then
// every hundredth).
class H264FrameDecoder : public std::enable_shared_from_this<H264FrameDecoder> {
 public:
  using Frame = H264Frame;
  // A decoded picture and the byte count of its access unit as received.
  using Output = std::function<void(std::shared_ptr<PixelBuffer> picture, size_t byteCount)>;

  // `queue` is the owner's queue; `worker` runs the decoding (a new serial queue when null).
  static std::shared_ptr<H264FrameDecoder> create(std::shared_ptr<Executor> queue, Output output,
                                                  std::shared_ptr<Executor> worker = nullptr);
  ~H264FrameDecoder();
  H264FrameDecoder(const H264FrameDecoder&) = delete;
  H264FrameDecoder& operator=(const H264FrameDecoder&) = delete;

  // On the owner's queue. The picture, if any, arrives later through the output closure.
  void decode(const Frame& frame);

  // On the owner's queue: ends the current session and drops every result still under way. The
  // parameter sets, the key-frame wait and the failure count stay as they are.
  void reset();

  // On the owner's queue: frames that are not key frames are dropped until a key frame comes.
  void waitForKeyFrame() { waitingForKeyFrame_ = true; }

  // Read on the owner's queue (tests, diagnostics).
  bool isWaitingForKeyFrame() const { return waitingForKeyFrame_; }
  bool hasSession() const { return session_ != nullptr; }
  uint64_t generation() const { return generation_.current(); }
  uint64_t errorCount() const { return failures_.count(); }
  const Bytes& sps() const { return sps_; }
  const Bytes& pps() const { return pps_; }

 private:
  struct Submission;
  enum class Outcome { picture, refused, failed };

  H264FrameDecoder(std::shared_ptr<Executor> queue, Output output,
                   std::shared_ptr<Executor> worker);
  bool startSession(std::span<const uint8_t> sps, std::span<const uint8_t> pps);
  void handleFailure(int status, const char* message);
  void deliver(uint64_t generation, Outcome outcome, int status,
               std::shared_ptr<PixelBuffer> picture, uint64_t arrivalNs,
               const std::shared_ptr<const DemoGuardState>& guardState, size_t byteCount);
  static void runOnWorker(const std::shared_ptr<Submission>& submission);

  std::shared_ptr<Executor> queue_;
  Output output_;
  std::shared_ptr<Executor> worker_;

  std::shared_ptr<H264DecoderSession> session_;
  Bytes sps_;
  Bytes pps_;
  bool waitingForKeyFrame_ = true;
  GenerationCounter generation_;
  // Mirrors generation_ for the worker, which skips work that is already stale.
  std::shared_ptr<std::atomic<uint64_t>> latestGeneration_;
  LogThinner failures_{3, 100};
  std::vector<NalUnitView> units_;
};

}  // namespace vorlane
