#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "camera-extension/extension_log.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/repeating_timer.h"
#include "platform/media/pixel_buffer.h"
#include "platform/vcam/vcam_host.h"

// The virtual camera device of the extension and its two streams. While video apps read the source
// and no writer feeds the sink, a 30 Hz timer sends the placeholder picture; while a writer feeds
// the sink, a 90 Hz timer takes its newest frame and sends it on the source (when anyone reads
// it). Everything runs on one serial executor, the "timerQueue": the timers and the events of the
// device, which the host delivers there.
namespace vorlane::extension {

inline constexpr std::string_view kDeviceCreatedMessage =
    "Device created with source stream (index 0) and sink stream (index 1)";

class DeviceSource final : public vcam::VcamHostDelegate,
                           public std::enable_shared_from_this<DeviceSource> {
 public:
  static constexpr Duration kPlaceholderInterval = Duration(1'000'000'000 / 30);
  static constexpr Duration kConsumeInterval = Duration(1'000'000'000 / 90);

  // Writes the initial log entries. `placeholder` is the picture of the waiting frame; none when
  // it could not be made (the source then sends only the writer's frames).
  DeviceSource(std::shared_ptr<Executor> timerQueue, std::shared_ptr<vcam::VcamHost> host,
               std::shared_ptr<const ExtensionLog> log,
               std::shared_ptr<const PixelBuffer> placeholder, std::string loginName);

  // Called (on the timer queue) for each frame sent on the source, after it was sent; the
  // optional V4L2 loopback output reads the source this way.
  using FrameTap = std::function<void(const vcam::FrameView& frame)>;
  void setFrameTap(FrameTap tap);
  // Called when the media server goes away.
  void setConnectionLostHandler(std::function<void()> handler);

  // Start and stop of the source (a reader opens or closes the camera) and of the sink.
  void startStreaming();
  void stopStreaming();
  void startStreamingSink();
  void stopStreamingSink();
  // The placeholder timer's event.
  void sendPlaceholderFrame();
  // The consume timer's event: one take from the sink.
  void consumeFromSink();
  // Stops both timers (before the process ends).
  void shutdown();

  // Events of the published device (vcam::VcamHostDelegate), on the timer queue.
  void sourceStarted() override;
  void sourceStopped() override;
  void sinkWriterArrived(vcam::WriterId writer) override;
  void sinkWriterLeft(vcam::WriterId writer) override;
  void sinkStarted() override;
  void sinkStopped() override;
  void connectionLost() override;

  // State, for tests.
  uint32_t streamingCounter() const { return streamingCounter_; }
  uint64_t frameCount() const { return frameCount_; }
  uint64_t consumeErrorCount() const { return consumeErrorCount_; }
  bool isSinkStarted() const { return sinkStarted_; }
  bool placeholderTimerRunning() const { return placeholderTimer_.isRunning(); }
  bool consumeTimerRunning() const { return consumeTimer_.isRunning(); }
  std::optional<vcam::WriterId> sinkClient() const { return sinkClient_; }

 private:
  void sendOnSource(const vcam::FrameView& frame, uint64_t hostTimeNs);

  std::shared_ptr<Executor> queue_;
  std::shared_ptr<vcam::VcamHost> host_;
  std::shared_ptr<const ExtensionLog> log_;
  std::shared_ptr<const PixelBuffer> placeholder_;
  FrameTap frameTap_;
  std::function<void()> onConnectionLost_;

  uint32_t streamingCounter_ = 0;
  RepeatingTimer placeholderTimer_;
  RepeatingTimer consumeTimer_;
  bool sinkStarted_ = false;
  uint64_t frameCount_ = 0;
  uint64_t consumeErrorCount_ = 0;

  // The sink stream: the writer last accepted while it stays linked, and whether the stream runs.
  std::optional<vcam::WriterId> sinkClient_;
  bool sinkStreamRunning_ = false;
};

}  // namespace vorlane::extension
