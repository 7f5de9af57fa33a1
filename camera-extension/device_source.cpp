#include "camera-extension/device_source.h"

#include "platform/base/numbers.h"

namespace vorlane::extension {

DeviceSource::DeviceSource(std::shared_ptr<Executor> timerQueue,
                           std::shared_ptr<vcam::VcamHost> host,
                           std::shared_ptr<const ExtensionLog> log,
                           std::shared_ptr<const PixelBuffer> placeholder, std::string loginName)
    : queue_(std::move(timerQueue)),
      host_(std::move(host)),
      log_(std::move(log)),
      placeholder_(std::move(placeholder)) {
  log_->provider("jxDeviceSource init");
  log_->provider("Running as user: " + loginName);
}

void DeviceSource::setFrameTap(FrameTap tap) {
  VORLANE_ASSERT_ON(*queue_);
  frameTap_ = std::move(tap);
}

void DeviceSource::setConnectionLostHandler(std::function<void()> handler) {
  VORLANE_ASSERT_ON(*queue_);
  onConnectionLost_ = std::move(handler);
}

void DeviceSource::startStreaming() {
  VORLANE_ASSERT_ON(*queue_);
  // Every start counts, with or without a placeholder picture: the writer's frames must reach
  // readers even when the waiting picture could not be made.
  ++streamingCounter_;
  if (placeholderTimer_.isRunning()) {
    return;
  }
  placeholderTimer_.start(*queue_, kPlaceholderInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->sendPlaceholderFrame();
    }
  });
}

void DeviceSource::stopStreaming() {
  VORLANE_ASSERT_ON(*queue_);
  if (streamingCounter_ >= 2) {
    --streamingCounter_;
    return;
  }
  streamingCounter_ = 0;
  placeholderTimer_.stop();
}

void DeviceSource::sendPlaceholderFrame() {
  VORLANE_ASSERT_ON(*queue_);
  if (sinkStarted_) {
    return;
  }
  ++frameCount_;
  if (!placeholder_) {
    return;
  }
  sendOnSource(vcam::frameViewOf(*placeholder_), queue_->clock().uptimeNanos());
}

void DeviceSource::startStreamingSink() {
  VORLANE_ASSERT_ON(*queue_);
  log_->provider("startStreamingSink called");
  sinkStarted_ = true;
  // A second start replaces the running timer, so one take per interval runs afterwards.
  consumeTimer_.stop();
  consumeTimer_.start(*queue_, kConsumeInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->consumeFromSink();
    }
  });
}

void DeviceSource::stopStreamingSink() {
  VORLANE_ASSERT_ON(*queue_);
  log_->provider("stopStreamingSink called");
  sinkStarted_ = false;
  consumeTimer_.stop();
}

void DeviceSource::consumeFromSink() {
  VORLANE_ASSERT_ON(*queue_);
  vcam::SinkTake take = host_->takeFromSink();
  switch (take.outcome) {
    case vcam::SinkTake::Outcome::empty:
      return;
    case vcam::SinkTake::Outcome::error: {
      ++consumeErrorCount_;
      if (consumeErrorCount_ < 4 || consumeErrorCount_ % 1000 == 0) {
        log_->provider("consumeSampleBuffer error #" + formatUInt(consumeErrorCount_) + ": " +
                       take.error.description());
      }
      return;
    }
    case vcam::SinkTake::Outcome::nothing:
      ++consumeErrorCount_;
      if (consumeErrorCount_ <= 3) {
        log_->provider("consumeSampleBuffer returned nil buffer (no error)");
      }
      return;
    case vcam::SinkTake::Outcome::frame:
      break;
  }
  ++frameCount_;
  const uint64_t now = queue_->clock().uptimeNanos();
  if (streamingCounter_ != 0) {
    // The writer's frame as it is; its own time stamp is not used.
    take.frame->read([&](const vcam::FrameView& frame) { sendOnSource(frame, now); });
  }
  host_->returnToSink(std::move(take.frame));
  if (frameCount_ % 600 == 1) {
    log_->provider("Forwarded frame #" + formatUInt(frameCount_) + " from sink to source");
  }
}

void DeviceSource::sendOnSource(const vcam::FrameView& frame, uint64_t hostTimeNs) {
  // A reader holding every buffer, or no reader at all (only the loopback output), just skips
  // this frame on the stream.
  (void)host_->sendOnSource(frame, hostTimeNs);
  if (frameTap_) {
    frameTap_(frame);
  }
}

void DeviceSource::shutdown() {
  VORLANE_ASSERT_ON(*queue_);
  placeholderTimer_.stop();
  consumeTimer_.stop();
}

void DeviceSource::sourceStarted() {
  VORLANE_ASSERT_ON(*queue_);
  startStreaming();
}

void DeviceSource::sourceStopped() {
  VORLANE_ASSERT_ON(*queue_);
  stopStreaming();
}

void DeviceSource::sinkWriterArrived(vcam::WriterId writer) {
  VORLANE_ASSERT_ON(*queue_);
  if (sinkClient_ && *sinkClient_ != writer) {
    // One writer feeds the sink at a time; a newcomer does not take over from the one streaming.
    log_->provider("Sink: refused a second writer (" + formatUInt(writer) + "); writer " +
                   formatUInt(*sinkClient_) + " is feeding the sink");
    host_->refuseSinkWriter(writer);
    return;
  }
  log_->provider("Sink: authorizedToStartStream for client");
  sinkClient_ = writer;
}

void DeviceSource::sinkWriterLeft(vcam::WriterId writer) {
  VORLANE_ASSERT_ON(*queue_);
  if (!sinkClient_ || *sinkClient_ != writer) {
    return;
  }
  sinkClient_.reset();
  if (sinkStreamRunning_) {
    // A writer that quits or crashes never stops the sink itself: its departure is the stop, so
    // the placeholder comes back.
    log_->provider("Sink: writer went away without stopping the stream");
    sinkStopped();
  }
}

void DeviceSource::sinkStarted() {
  VORLANE_ASSERT_ON(*queue_);
  if (sinkStreamRunning_) {
    return;
  }
  sinkStreamRunning_ = true;
  log_->provider("Sink: startStream");
  if (sinkClient_) {
    startStreamingSink();
  } else {
    log_->provider("Sink: no client captured!");
  }
}

void DeviceSource::sinkStopped() {
  VORLANE_ASSERT_ON(*queue_);
  if (!sinkStreamRunning_) {
    return;
  }
  sinkStreamRunning_ = false;
  log_->provider("Sink: stopStream");
  stopStreamingSink();
}

void DeviceSource::connectionLost() {
  VORLANE_ASSERT_ON(*queue_);
  log_->provider("PipeWire connection lost; the device is gone");
  shutdown();
  if (onConnectionLost_) {
    onConnectionLost_();
  }
}

}  // namespace vorlane::extension
