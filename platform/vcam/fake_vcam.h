#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/vcam/vcam_client.h"
#include "platform/vcam/vcam_host.h"

// In-memory stand-ins for the virtual camera, for unit tests: devices and streams are scripted,
// failures are injected, and everything written is recorded. Thread-safe.
namespace vorlane::vcam {

// ---- Application side ----

class FakeVcamClient final : public VcamClient {
 public:
  struct EnqueuedFrame {
    std::shared_ptr<PixelBuffer> pixels;  // a copy of what was enqueued
    uint64_t presentationNs = 0;
    ObjectId stream = 0;
  };

  // Adds a device with `streamCount` streams (the second is the sink) and returns its id.
  ObjectId addDevice(std::optional<std::string> name, std::optional<std::string> modelUID,
                     int streamCount = 2);
  void removeDevice(ObjectId device);
  // Removes every device.
  void clearDevices();

  // Every openSinkQueue fails with this error until cleared (none).
  void setOpenFailure(std::optional<VcamError> error);
  // Every start fails with this error until cleared (none).
  void setStartFailure(std::optional<VcamError> error);
  // The next enqueue fails with this error (once).
  void failNextEnqueue(VcamError error);
  // While true, enqueued frames stay in the queue until drain(); while false (the default) the
  // extension takes each frame at once.
  void setHoldsFrames(bool holds);
  // The extension takes every frame waiting in the queue.
  void drain();

  // The most recent enqueued frames (at most kRecordedFrames); enqueueCount() counts them all.
  static constexpr size_t kRecordedFrames = 32;
  std::vector<EnqueuedFrame> enqueued() const;
  // Whether enqueued frames keep a copy of their pixels (on by default; long runs turn it off).
  void setRecordsPixels(bool records);
  size_t enqueueCount() const;
  size_t startCount() const;
  size_t stopCount() const;
  size_t openCount() const;
  size_t devicesCallCount() const;
  // Whether a queue is open and started right now.
  bool isStreaming() const;

  std::vector<DeviceSummary> devices() override;
  std::optional<std::string> modelUID(ObjectId device) override;
  std::optional<std::vector<ObjectId>> streams(ObjectId device) override;
  Result<std::shared_ptr<SinkQueue>, VcamError> openSinkQueue(ObjectId device,
                                                              ObjectId stream) override;

 private:
  friend class FakeSinkQueue;
  struct Device {
    std::optional<std::string> name;
    std::optional<std::string> modelUID;
    std::vector<ObjectId> streams;
  };

  mutable std::mutex mutex_;
  ObjectId nextId_ = 100;
  std::map<ObjectId, Device> devices_;
  std::optional<VcamError> openFailure_;
  std::optional<VcamError> startFailure_;
  std::optional<VcamError> enqueueFailure_;
  bool holdsFrames_ = false;
  size_t waiting_ = 0;
  std::deque<EnqueuedFrame> enqueued_;
  size_t enqueueTotal_ = 0;
  bool recordsPixels_ = true;
  size_t starts_ = 0;
  size_t stops_ = 0;
  size_t opens_ = 0;
  size_t devicesCalls_ = 0;
  int streaming_ = 0;
};

// ---- Extension side ----

class FakeTakenFrame final : public TakenFrame {
 public:
  FakeTakenFrame(std::shared_ptr<const PixelBuffer> pixels, uint64_t sequence)
      : pixels_(std::move(pixels)), sequence_(sequence) {}
  uint64_t sequence() const override { return sequence_; }
  bool read(const std::function<void(const FrameView&)>& reader) const override;
  const std::shared_ptr<const PixelBuffer>& pixels() const { return pixels_; }

 private:
  std::shared_ptr<const PixelBuffer> pixels_;
  uint64_t sequence_;
};

class FakeVcamHost final : public VcamHost {
 public:
  struct SentFrame {
    // The first byte of the frame's pixels: tells which buffer was sent.
    const uint8_t* data = nullptr;
    // The first pixel, as 0xAARRGGBB.
    uint32_t firstPixel = 0;
    uint64_t hostTimeNs = 0;
  };

  // publish() fails with this error.
  void failPublish(VcamError error) { publishFailure_ = std::move(error); }
  // Sends fail with this error until cleared.
  void setSendFailure(std::optional<VcamError> error);

  // Scripted answers of takeFromSink, in order; an empty script answers `empty`.
  void queueTake(SinkTake take);
  // A small frame of solid colour (0xAARRGGBB) for the sink (the fake takes any size); returns it
  // so tests can tell which buffer was sent.
  std::shared_ptr<FakeTakenFrame> queueFrame(uint32_t argb, uint64_t sequence);

  // Events as PipeWire would report them; delivered through the executor given to publish().
  void sourceStarts();
  void sourceStops();
  void writerArrives(WriterId writer);
  void writerLeaves(WriterId writer);
  void sinkStarts();
  void sinkStops();
  void connectionDrops();

  bool published() const;
  DeviceDescription description() const;
  std::vector<SentFrame> sent() const;
  size_t takeCount() const;
  std::vector<uint64_t> returnedSequences() const;
  std::vector<WriterId> refusedWriters() const;

  Status<VcamError> publish(const DeviceDescription& description,
                            std::weak_ptr<VcamHostDelegate> delegate,
                            std::shared_ptr<Executor> executor) override;
  Status<VcamError> sendOnSource(const FrameView& frame, uint64_t hostTimeNs) override;
  SinkTake takeFromSink() override;
  void returnToSink(std::shared_ptr<TakenFrame> frame) override;
  void refuseSinkWriter(WriterId writer) override;

 private:
  template <class Event>
  void deliver(Event event);

  mutable std::mutex mutex_;
  std::optional<VcamError> publishFailure_;
  std::optional<VcamError> sendFailure_;
  bool published_ = false;
  DeviceDescription description_;
  std::weak_ptr<VcamHostDelegate> delegate_;
  std::shared_ptr<Executor> executor_;
  std::deque<SinkTake> takes_;
  std::vector<SentFrame> sent_;
  size_t takeCount_ = 0;
  std::vector<uint64_t> returned_;
  std::vector<WriterId> refused_;
};

}  // namespace vorlane::vcam
