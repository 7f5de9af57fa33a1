#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/repeating_timer.h"
#include "platform/media/jpeg_codec.h"
#include "platform/media/pixel_buffer.h"
#include "platform/vcam/vcam_client.h"

// The application's end of the virtual camera: it finds the "Vorlane" device, starts its sink
// stream and writes the engine's output frames into it as 1920 x 1080 BGRA frames, at 30 frames a
// second or as each frame arrives, only ever into an empty queue.
namespace vorlane {

inline constexpr std::string_view kVirtualCameraQueueLabel = "com.vorlane.virtualcamera.host";

// The first device named exactly "Vorlane", in the order the media server lists devices. Unless
// `suppressDeviceLog`, each device seen is logged at debug level (category cmio).
std::optional<vcam::ObjectId> findVirtualCameraDevice(vcam::VcamClient& client,
                                                      bool suppressDeviceLog);
// The device's model UID; none when unreadable.
std::optional<std::string> readDeviceModelUID(vcam::VcamClient& client, vcam::ObjectId device);
// The device's second stream (the sink); none when it has fewer than two.
std::optional<vcam::ObjectId> sinkStreamID(vcam::VcamClient& client, vcam::ObjectId device);

// Scales a picture to the output size, ignoring its aspect ratio.
class VirtualCameraFrameRenderer {
 public:
  VirtualCameraFrameRenderer(int width, int height) : width_(width), height_(height) {}
  int width() const { return width_; }
  int height() const { return height_; }
  // `destination` must have the renderer's size. False when nothing could be drawn.
  bool render(const PixelBuffer& image, PixelBuffer& destination) const;

 private:
  int width_;
  int height_;
};

class VirtualCameraSinkClient final : public std::enable_shared_from_this<VirtualCameraSinkClient> {
 public:
  static constexpr Duration kConnectionInterval = std::chrono::seconds(2);
  static constexpr Duration kTransmitInterval = Duration(1'000'000'000 / 30);
  static constexpr uint64_t kKeepAliveGapNs = 50'000'000;
  static constexpr int kPacingReportTicks = 150;

  // On its own serial queue, "com.vorlane.virtualcamera.host".
  static std::shared_ptr<VirtualCameraSinkClient> create(std::shared_ptr<vcam::VcamClient> client);
  // On the given executor (tests drive a ManualExecutor).
  static std::shared_ptr<VirtualCameraSinkClient> create(std::shared_ptr<vcam::VcamClient> client,
                                                         std::shared_ptr<Executor> queue);
  ~VirtualCameraSinkClient();
  VirtualCameraSinkClient(const VirtualCameraSinkClient&) = delete;
  VirtualCameraSinkClient& operator=(const VirtualCameraSinkClient&) = delete;

  // Public operations return at once; their work runs on the writer's queue.
  // Starts the connection tick (every 2 s) and the transmit tick (every 1/30 s); both fire at
  // once first.
  void start();
  // Cancels both ticks and disconnects.
  void stop();
  // In arrival mode each accepted submit is sent at once; the tick only keeps the stream alive.
  void setSendsOnArrival(bool sendsOnArrival);
  // The newest output frame as a JPEG. Empty data is ignored.
  void submitJpeg(SharedBytes jpeg);
  // The newest output frame as a decoded picture (its arrival time is read from the buffer).
  void submitPixelBuffer(std::shared_ptr<const PixelBuffer> buffer);

  // What the writer holds right now, read on its queue (tests).
  struct Snapshot {
    bool connected = false;
    vcam::ObjectId deviceID = 0;
    vcam::ObjectId sinkStreamID = 0;
    uint64_t latestFrameRevision = 0;
    uint64_t renderedFrameRevision = 0;
    uint64_t lastSentRevision = 0;
    uint64_t enqueueCount = 0;
    uint64_t decodeErrorCount = 0;
    uint64_t lastSendNs = 0;
    bool hasCachedImage = false;
    int pacingTicks = 0;
    int pacingFresh = 0;
    int pacingRepeated = 0;
    int pacingDropped = 0;
    int pacingBusy = 0;
    size_t pacingAgeSamples = 0;
    std::optional<vcam::ObjectId> reportedUnverifiedDeviceID;
    bool timersRunning = false;
  };
  // Runs on the queue; call it from the queue's own thread (ManualExecutor) only.
  Snapshot snapshot() const;

  // The connection step and one transmission, as the ticks run them (queue only; tests).
  void connectIfNeeded();
  void transmit(bool tick);

 private:
  VirtualCameraSinkClient(std::shared_ptr<vcam::VcamClient> client,
                          std::shared_ptr<Executor> queue);

  void startOnQueue();
  void stopOnQueue();
  void disconnect();
  void acceptJpeg(SharedBytes jpeg);
  void acceptPixelBuffer(std::shared_ptr<const PixelBuffer> image,
                         std::optional<uint64_t> arrivalNs);
  std::shared_ptr<const PixelBuffer> decodeLatestJpeg();
  void renderAndEnqueue(const PixelBuffer& image);
  void reportPacing();

  std::shared_ptr<Executor> queue_;
  std::shared_ptr<vcam::VcamClient> client_;
  VirtualCameraFrameRenderer renderer_;
  JpegDecoder decoder_;

  SharedBytes latestFrameJPEG_;
  uint64_t latestFrameRevision_ = 0;
  uint64_t renderedFrameRevision_ = 0;
  std::shared_ptr<const PixelBuffer> cachedFrameImage_;
  // The revision whose JPEG did not decode: it is not decoded again.
  uint64_t failedDecodeRevision_ = 0;
  std::shared_ptr<PixelBufferPool> decodePool_;

  RepeatingTimer connectionTimer_;
  RepeatingTimer transmitTimer_;

  std::shared_ptr<vcam::SinkQueue> sinkQueue_;
  vcam::ObjectId sinkStreamID_ = 0;
  vcam::ObjectId deviceID_ = 0;
  bool sinkStarted_ = false;
  std::shared_ptr<PixelBufferPool> pixelBufferPool_;

  uint64_t enqueueCount_ = 0;
  uint64_t decodeErrorCount_ = 0;
  uint64_t lastSentRevision_ = 0;
  uint64_t lastSendNs_ = 0;
  bool sendsOnArrival_ = false;
  int pacingTicks_ = 0;
  int pacingFresh_ = 0;
  int pacingRepeated_ = 0;
  int pacingDropped_ = 0;
  int pacingBusy_ = 0;
  std::optional<uint64_t> latestArrivalNs_;
  std::vector<double> pacingAgesMs_;
  std::optional<vcam::ObjectId> reportedUnverifiedDeviceID_;
};

}  // namespace vorlane
