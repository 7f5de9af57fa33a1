/*
 * Keeps the virtual camera's sink stream fed from one serial queue: public calls only post work,
 * holding a weak pointer so a destroyed client turns them into no-ops. A 2 s connection tick finds
 * the device by exact name, opens and starts its second stream, and later only checks that the
 * device id is unchanged. A 1/30 s transmit tick, and in arrival mode each submit, sends the
 * newest frame. Frames carry a revision counter: JPEGs are decoded lazily and cached, pictures are
 * scaled into pool buffers and enqueued only into an empty sink queue. Pacing counters are logged
 * and reset every kPacingReportTicks ticks.
 */
#include "app/runtime/sink/virtual_camera_sink_client.h"

#include <cstring>

#include "app/capture/frames/frame_headers.h"
#include "app/core/logging/log_center.h"
#include "platform/base/numbers.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/media/scaler.h"

namespace vorlane {
namespace {

// Sink messages go to the log only and are never shown to the user.
void logSink(LogLevel level, std::string message, LogMetadata metadata = {}) {
  log(level, LogCategory::sink, std::move(message), /*userVisible=*/false, std::move(metadata));
}

std::string decimal(int64_t value) {
  return formatInt(value);
}
std::string decimal(uint64_t value) {
  return formatUInt(value);
}

}  // namespace

// ---- Lookups ----

std::optional<vcam::ObjectId> findVirtualCameraDevice(vcam::VcamClient& client,
                                                      bool suppressDeviceLog) {
  // Devices are checked in the order the client lists them and the first exact name match wins; a
  // device without a name is logged as "<nil>" and never matches.
  for (const vcam::DeviceSummary& device : client.devices()) {
    if (!suppressDeviceLog) {
      log(LogLevel::debug, LogCategory::cmio,
          "saw CMIO device id=" + decimal(device.id) + " name=" + device.name.value_or("<nil>"));
    }
    if (device.name && *device.name == vcam::kDeviceName) {
      return device.id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> readDeviceModelUID(vcam::VcamClient& client, vcam::ObjectId device) {
  return client.modelUID(device);
}

std::optional<vcam::ObjectId> sinkStreamID(vcam::VcamClient& client, vcam::ObjectId device) {
  auto streams = client.streams(device);
  // An unreadable stream list and a device with one stream both give none; stream 0 is never used.
  if (!streams || streams->size() < 2) {
    return std::nullopt;
  }
  return (*streams)[1];
}

// ---- Renderer ----

bool VirtualCameraFrameRenderer::render(const PixelBuffer& image, PixelBuffer& destination) const {
  // A destination of any other size is refused rather than drawn into partly.
  if (destination.width() != width_ || destination.height() != height_) {
    return false;
  }
  if (image.width() == width_ && image.height() == height_) {
    // The same size is a plain copy, row by row because the two strides may differ: at 1920 wide
    // each row copies 7680 bytes and leaves any row padding untouched.
    const size_t rowBytes = static_cast<size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
      std::memcpy(destination.row(y), image.row(y), rowBytes);
    }
    return true;
  }
  // Any other size is stretched bilinearly to fill the whole output, and the result is whatever
  // the scaler reports.
  return scaleStretch(image, destination, ScaleFilter::bilinear);
}

// ---- Writer ----

std::shared_ptr<VirtualCameraSinkClient> VirtualCameraSinkClient::create(
    std::shared_ptr<vcam::VcamClient> client) {
  return create(std::move(client), SerialQueue::create(std::string(kVirtualCameraQueueLabel)));
}

std::shared_ptr<VirtualCameraSinkClient> VirtualCameraSinkClient::create(
    std::shared_ptr<vcam::VcamClient> client, std::shared_ptr<Executor> queue) {
  // Plain new because the constructor is private; the client must be owned by a shared_ptr for
  // weak_from_this() in the posted tasks to work.
  return std::shared_ptr<VirtualCameraSinkClient>(
      new VirtualCameraSinkClient(std::move(client), std::move(queue)));
}

VirtualCameraSinkClient::VirtualCameraSinkClient(std::shared_ptr<vcam::VcamClient> client,
                                                 std::shared_ptr<Executor> queue)
    : queue_(std::move(queue)),
      client_(std::move(client)),
      renderer_(vcam::kFrameWidth, vcam::kFrameHeight) {
  pacingAgesMs_.reserve(kPacingReportTicks);
}

VirtualCameraSinkClient::~VirtualCameraSinkClient() = default;

void VirtualCameraSinkClient::start() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->startOnQueue();
    }
  });
}

void VirtualCameraSinkClient::stop() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->stopOnQueue();
    }
  });
}

// The flag is written only on the queue, so transmit() reads it without a lock.
void VirtualCameraSinkClient::setSendsOnArrival(bool sendsOnArrival) {
  queue_->post([weak = weak_from_this(), sendsOnArrival] {
    if (auto self = weak.lock()) {
      self->sendsOnArrival_ = sendsOnArrival;
    }
  });
}

void VirtualCameraSinkClient::submitJpeg(SharedBytes jpeg) {
  // Null or empty data is dropped here, before it could raise the revision.
  if (!jpeg || jpeg->empty()) {
    return;
  }
  queue_->post([weak = weak_from_this(), jpeg = std::move(jpeg)]() mutable {
    if (auto self = weak.lock()) {
      self->acceptJpeg(std::move(jpeg));
    }
  });
}

void VirtualCameraSinkClient::submitPixelBuffer(std::shared_ptr<const PixelBuffer> buffer) {
  if (!buffer) {
    return;
  }
  // The arrival time is read before the buffer is moved into the task.
  std::optional<uint64_t> arrivalNs = buffer->arrivalNs;
  queue_->post([weak = weak_from_this(), buffer = std::move(buffer), arrivalNs]() mutable {
    if (auto self = weak.lock()) {
      self->acceptPixelBuffer(std::move(buffer), arrivalNs);
    }
  });
}

void VirtualCameraSinkClient::startOnQueue() {
  VORLANE_ASSERT_ON(*queue_);
  std::weak_ptr<VirtualCameraSinkClient> weak = weak_from_this();
  // Calling start again leaves running timers alone, so no second tick is created.
  if (!connectionTimer_.isRunning()) {
    connectionTimer_.start(*queue_, kConnectionInterval, [weak] {
      if (auto self = weak.lock()) {
        self->connectIfNeeded();
      }
    });
  }
  if (!transmitTimer_.isRunning()) {
    transmitTimer_.start(*queue_, kTransmitInterval, [weak] {
      if (auto self = weak.lock()) {
        self->transmit(true);
      }
    });
  }
}

void VirtualCameraSinkClient::stopOnQueue() {
  VORLANE_ASSERT_ON(*queue_);
  // The timers stop first so no tick can reconnect after the disconnect.
  connectionTimer_.stop();
  transmitTimer_.stop();
  disconnect();
}

void VirtualCameraSinkClient::acceptJpeg(SharedBytes jpeg) {
  VORLANE_ASSERT_ON(*queue_);
  latestFrameJPEG_ = std::move(jpeg);
  // JPEG frames have no arrival time, so they give no age sample; the cached picture stays as a
  // fallback but no longer matches the new revision.
  latestArrivalNs_.reset();
  ++latestFrameRevision_;
  if (sendsOnArrival_) {
    transmit(false);
  }
}

void VirtualCameraSinkClient::acceptPixelBuffer(std::shared_ptr<const PixelBuffer> image,
                                                std::optional<uint64_t> arrivalNs) {
  VORLANE_ASSERT_ON(*queue_);
  latestFrameJPEG_.reset();
  latestArrivalNs_ = arrivalNs;
  ++latestFrameRevision_;
  cachedFrameImage_ = std::move(image);
  // A decoded picture needs no decoding, so it counts as rendered for its revision at once.
  renderedFrameRevision_ = latestFrameRevision_;
  if (sendsOnArrival_) {
    transmit(false);
  }
}

void VirtualCameraSinkClient::connectIfNeeded() {
  VORLANE_ASSERT_ON(*queue_);
  // Once connected, only the device id is checked; a vanished or renumbered device disconnects,
  // and the next tick, 2 s later, connects again.
  if (sinkStarted_) {
    auto device = findVirtualCameraDevice(*client_, /*suppressDeviceLog=*/true);
    if (!device || *device != deviceID_) {
      logSink(LogLevel::error, "virtual camera changed; reconnecting");
      disconnect();
    }
    return;
  }

  auto device = findVirtualCameraDevice(*client_, /*suppressDeviceLog=*/false);
  if (!device) {
    // Forgetting the warned device lets the driver warning show again when a device reappears.
    reportedUnverifiedDeviceID_.reset();
    return;
  }
  auto model = readDeviceModelUID(*client_, *device);
  // A wrong or unreadable model UID warns the user once per device id, but the connection still
  // goes ahead.
  if (model && *model == vcam::kModelUID) {
    reportedUnverifiedDeviceID_.reset();
  } else if (!reportedUnverifiedDeviceID_ || *reportedUnverifiedDeviceID_ != *device) {
    reportedUnverifiedDeviceID_ = *device;
    log(LogLevel::warning, LogCategory::sink,
        "The shared camera driver needs an update. " + std::string(vcam::kDeviceName) +
            " can install it: use Update Virtual Camera or Retry Camera Setup.",
        /*userVisible=*/true);
  }

  auto stream = sinkStreamID(*client_, *device);
  if (!stream) {
    logSink(LogLevel::error, "failed to locate sink stream on virtual camera");
    return;
  }
  auto opened = client_->openSinkQueue(*device, *stream);
  // On any failure below, sinkStarted_ stays false and the next connection tick tries the whole
  // sequence again.
  if (!opened) {
    logSink(LogLevel::error,
            "CMIOStreamCopyBufferQueue failed: " + decimal(int64_t{opened.error().status()}));
    return;
  }
  std::shared_ptr<vcam::SinkQueue> queue = opened.value();
  // Starting also settles the stream's format (BGRA 1920 x 1080); a stream that does not take it
  // fails here and is not counted as connected.
  auto started = queue->start();
  if (!started) {
    logSink(LogLevel::error,
            "CMIODeviceStartStream failed: " + decimal(int64_t{started.error().status()}));
    return;
  }
  // The connection state is set only after the stream started, so sinkStarted_ implies a device, a
  // stream, a queue and a pool.
  deviceID_ = *device;
  sinkStreamID_ = *stream;
  sinkQueue_ = std::move(queue);
  // The frames are rendered into buffers of this pool before the queue copies them.
  pixelBufferPool_ = PixelBufferPool::create(vcam::kFrameWidth, vcam::kFrameHeight, 4);
  sinkStarted_ = true;
  log(LogLevel::notice, LogCategory::sink, "connected to virtual camera sink",
      /*userVisible=*/true,
      {{"device", decimal(deviceID_)},
       {"stream", decimal(sinkStreamID_)},
       {"queue_capacity", decimal(uint64_t{sinkQueue_->capacity()})}});
}

void VirtualCameraSinkClient::disconnect() {
  VORLANE_ASSERT_ON(*queue_);
  // The stream is stopped only when fully connected; the state is cleared either way, and
  // enqueueCount_ restarts so the enqueue log begins again at 1.
  if (sinkStarted_ && deviceID_ != 0 && sinkStreamID_ != 0 && sinkQueue_) {
    sinkQueue_->stop();
  }
  sinkQueue_.reset();
  pixelBufferPool_.reset();
  deviceID_ = 0;
  sinkStreamID_ = 0;
  sinkStarted_ = false;
  enqueueCount_ = 0;
}

void VirtualCameraSinkClient::transmit(bool tick) {
  VORLANE_ASSERT_ON(*queue_);
  // Only timer ticks count toward the report: at 30 ticks a second, 150 ticks log about every 5 s.
  if (tick) {
    ++pacingTicks_;
    if (pacingTicks_ >= kPacingReportTicks) {
      reportPacing();
    }
  }
  // Without a connection no frame is sent, though the tick was still counted.
  if (!sinkStarted_ || !sinkQueue_ || !pixelBufferPool_) {
    return;
  }
  const bool hasJpeg = latestFrameJPEG_ && !latestFrameJPEG_->empty();
  if (!hasJpeg && !cachedFrameImage_) {
    return;
  }
  const uint64_t now = queue_->clock().uptimeNanos();
  // In arrival mode a tick resends the last frame only after a 50 ms gap: with 33 ms ticks, the
  // tick 33 ms after a send returns and the one at 66 ms repeats the frame. An unsent fresh
  // revision always goes out.
  if (tick && sendsOnArrival_ && lastSentRevision_ == latestFrameRevision_ &&
      now - lastSendNs_ < kKeepAliveGapNs) {
    return;
  }
  // A frame is written only into an empty queue; the revision is left pending, so the next call
  // still sends it as fresh.
  if (!sinkQueue_->isEmpty()) {
    ++pacingBusy_;
    return;
  }
  const bool fresh = latestFrameRevision_ != lastSentRevision_;
  if (fresh) {
    ++pacingFresh_;
    if (lastSentRevision_ != 0) {
      // Revisions skipped between two sends count as dropped: last sent 5 and latest 8 drop 6 and
      // 7, that is 2; the very first send counts none.
      pacingDropped_ += static_cast<int>(latestFrameRevision_ - lastSentRevision_ - 1);
    }
    lastSentRevision_ = latestFrameRevision_;
  } else {
    ++pacingRepeated_;
  }

  std::shared_ptr<const PixelBuffer> image;
  // The cached picture is used only when it belongs to the latest revision; otherwise the latest
  // JPEG is decoded.
  if (latestFrameRevision_ == renderedFrameRevision_ && cachedFrameImage_) {
    image = cachedFrameImage_;
  } else {
    image = decodeLatestJpeg();
    if (!image) {
      // The previous picture stays on the camera rather than nothing.
      if (cachedFrameImage_) {
        renderAndEnqueue(*cachedFrameImage_);
      }
      return;
    }
  }
  renderAndEnqueue(*image);
  // Age samples come only from fresh frames with an arrival time, measured after enqueueing; the
  // signed cast makes an arrival later than the clock a negative age rather than a huge one.
  if (fresh && latestArrivalNs_) {
    const uint64_t sampleNs = queue_->clock().uptimeNanos();
    pacingAgesMs_.push_back(
        static_cast<double>(static_cast<int64_t>(sampleNs - *latestArrivalNs_)) / 1'000'000.0);
  }
}

std::shared_ptr<const PixelBuffer> VirtualCameraSinkClient::decodeLatestJpeg() {
  if (!latestFrameJPEG_ || latestFrameJPEG_->empty() ||
      failedDecodeRevision_ == latestFrameRevision_) {
    // Nothing to decode, or this revision already failed once: decoding it again would only
    // fail again on every tick.
    return nullptr;
  }
  const Bytes& jpeg = *latestFrameJPEG_;
  std::shared_ptr<PixelBuffer> decoded;
  auto info = decoder_.readInfo(jpeg.data(), jpeg.size());
  // The decode pool of two buffers is made again only when the JPEG's size differs from the
  // pool's.
  if (info) {
    if (!decodePool_ || decodePool_->width() != info.value().width ||
        decodePool_->height() != info.value().height) {
      decodePool_ = PixelBufferPool::create(info.value().width, info.value().height, 2);
    }
    auto result = decoder_.decode(jpeg.data(), jpeg.size(), decodePool_.get());
    if (result) {
      decoded = std::move(result).value();
    }
  }
  if (!decoded) {
    failedDecodeRevision_ = latestFrameRevision_;
    ++decodeErrorCount_;
    // Failures are logged at counts 1, 2 and 3, then at every 300th (300, 600, …).
    if (decodeErrorCount_ < 4 || decodeErrorCount_ % 300 == 0) {
      logSink(LogLevel::error, "failed to decode output JPEG for virtual camera",
              {{"count", decimal(decodeErrorCount_)}});
    }
    return nullptr;
  }
  // Caching the decoded picture with its revision lets later ticks repeat it without decoding
  // again.
  cachedFrameImage_ = decoded;
  renderedFrameRevision_ = latestFrameRevision_;
  return decoded;
}

void VirtualCameraSinkClient::renderAndEnqueue(const PixelBuffer& image) {
  std::shared_ptr<PixelBuffer> buffer = pixelBufferPool_->acquire();
  // An exhausted pool or a refused render skips this frame silently.
  if (!buffer || !renderer_.render(image, *buffer)) {
    return;
  }
  const uint64_t presentationNs = queue_->clock().uptimeNanos();
  auto enqueued = sinkQueue_->enqueue(*buffer, presentationNs);
  if (enqueued) {
    ++enqueueCount_;
    // lastSendNs_ moves only on a successful enqueue, and it is what the keep-alive gap in
    // transmit() measures from.
    lastSendNs_ = queue_->clock().uptimeNanos();
    // Logs the 1st, 301st, 601st… enqueue since connecting.
    if (enqueueCount_ % 300 == 1) {
      logSink(LogLevel::debug, "enqueued virtual camera frame",
              {{"count", decimal(enqueueCount_)}});
    }
    return;
  }
  // A full queue is the normal answer when the extension has not taken the previous frame.
  if (enqueued.error().kind != vcam::VcamErrorKind::queueFull) {
    logSink(LogLevel::error, "CMSimpleQueueEnqueue failed",
            {{"status", decimal(int64_t{enqueued.error().status()})}});
  }
}

void VirtualCameraSinkClient::reportPacing() {
  // A window with nothing sent, repeated or busy writes no line, but the counters and samples are
  // reset all the same.
  if (pacingFresh_ + pacingRepeated_ + pacingBusy_ > 0) {
    logSink(LogLevel::info, "sink pacing",
            {{"ticks", decimal(int64_t{pacingTicks_})},
             {"fresh", decimal(int64_t{pacingFresh_})},
             {"repeated", decimal(int64_t{pacingRepeated_})},
             {"dropped", decimal(int64_t{pacingDropped_})},
             {"busy", decimal(int64_t{pacingBusy_})},
             {"age_ms", latencySummary(pacingAgesMs_)}});
  }
  pacingTicks_ = 0;
  pacingFresh_ = 0;
  pacingRepeated_ = 0;
  pacingDropped_ = 0;
  pacingBusy_ = 0;
  pacingAgesMs_.clear();
}

VirtualCameraSinkClient::Snapshot VirtualCameraSinkClient::snapshot() const {
  VORLANE_ASSERT_ON(*queue_);
  Snapshot s;
  s.connected = sinkStarted_;
  s.deviceID = deviceID_;
  s.sinkStreamID = sinkStreamID_;
  s.latestFrameRevision = latestFrameRevision_;
  s.renderedFrameRevision = renderedFrameRevision_;
  s.lastSentRevision = lastSentRevision_;
  s.enqueueCount = enqueueCount_;
  s.decodeErrorCount = decodeErrorCount_;
  s.lastSendNs = lastSendNs_;
  s.hasCachedImage = cachedFrameImage_ != nullptr;
  s.pacingTicks = pacingTicks_;
  s.pacingFresh = pacingFresh_;
  s.pacingRepeated = pacingRepeated_;
  s.pacingDropped = pacingDropped_;
  s.pacingBusy = pacingBusy_;
  s.pacingAgeSamples = pacingAgesMs_.size();
  s.reportedUnverifiedDeviceID = reportedUnverifiedDeviceID_;
  // True only when both timers run.
  s.timersRunning = connectionTimer_.isRunning() && transmitTimer_.isRunning();
  return s;
}

}  // namespace vorlane
