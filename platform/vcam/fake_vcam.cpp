/*
 * Implements in-memory test doubles for both sides of the virtual camera. FakeVcamClient keeps
 * scripted devices, injected failures and counters under one mutex. Each FakeSinkQueue it opens
 * holds a plain reference back to the client and locks that same mutex, so queue calls update the
 * client's counters, recorded frames and waiting count; a queue therefore must not outlive its
 * client. FakeVcamHost records what the code under test publishes, sends, returns and refuses. It
 * answers takeFromSink from a scripted queue and posts delegate events on the executor given to
 * publish().
 */
#include "platform/vcam/fake_vcam.h"

#include <cstring>

namespace vorlane::vcam {

// ---- FakeVcamClient ----

class FakeSinkQueue final : public SinkQueue {
 public:
  FakeSinkQueue(FakeVcamClient& client, ObjectId device, ObjectId stream)
      : client_(client), device_(device), stream_(stream) {}
  // Stopping here means a queue dropped while started still lowers the client's streaming count
  // and counts as a stop.
  ~FakeSinkQueue() override { stop(); }

  Status<VcamError> start() override {
    std::lock_guard lock(client_.mutex_);
    // Counted before the failure checks, so failed starts show in startCount too.
    ++client_.starts_;
    if (client_.startFailure_) {
      return fail(*client_.startFailure_);
    }
    // A device removed after the queue was opened makes start fail.
    if (!client_.devices_.contains(device_)) {
      return fail(VcamError::of(VcamErrorKind::noSuchObject));
    }
    // Starting twice raises startCount twice but streaming only once.
    if (!started_) {
      started_ = true;
      ++client_.streaming_;
    }
    return {};
  }

  // Stopping a queue that is not started changes nothing, so stopCount counts only real
  // transitions.
  void stop() override {
    std::lock_guard lock(client_.mutex_);
    if (started_) {
      started_ = false;
      --client_.streaming_;
      ++client_.stops_;
    }
  }

  size_t capacity() const override { return 1; }

  // A queue that is not started reports not empty. waiting_ is shared by all queues of the client.
  bool isEmpty() override {
    std::lock_guard lock(client_.mutex_);
    return started_ && client_.waiting_ == 0;
  }

  Status<VcamError> enqueue(const PixelBuffer& frame, uint64_t presentationNs) override {
    std::lock_guard lock(client_.mutex_);
    if (!started_) {
      return fail(VcamError::of(VcamErrorKind::notStreaming));
    }
    // The one-shot failure is checked after the streaming check, so an enqueue on a stopped queue
    // leaves it armed for the next enqueue.
    if (client_.enqueueFailure_) {
      VcamError error = *client_.enqueueFailure_;
      client_.enqueueFailure_.reset();
      return fail(error);
    }
    // With capacity 1, a single held frame makes every further enqueue fail with queueFull until
    // drain() or setHoldsFrames(false).
    if (client_.waiting_ > 0) {
      return fail(VcamError::of(VcamErrorKind::queueFull));
    }
    // Frames must match kFrameWidth by kFrameHeight exactly.
    if (frame.width() != kFrameWidth || frame.height() != kFrameHeight) {
      return fail(VcamError::of(VcamErrorKind::invalidFrame));
    }
    std::shared_ptr<PixelBuffer> copy;
    // The pixels are copied, so later changes to the caller's buffer do not alter the record. With
    // recording off, `pixels` stays null.
    if (client_.recordsPixels_) {
      copy = PixelBuffer::create(frame.width(), frame.height());
      std::memcpy(copy->data(), frame.data(), frame.byteSize());
    }
    client_.enqueued_.push_back(FakeVcamClient::EnqueuedFrame{copy, presentationNs, stream_});
    // Keeps only the newest kRecordedFrames: the 33rd enqueue drops the first. enqueueTotal_ keeps
    // the full count.
    if (client_.enqueued_.size() > FakeVcamClient::kRecordedFrames) {
      client_.enqueued_.pop_front();
    }
    ++client_.enqueueTotal_;
    if (client_.holdsFrames_) {
      ++client_.waiting_;
    }
    return {};
  }

 private:
  FakeVcamClient& client_;
  ObjectId device_;
  ObjectId stream_;
  bool started_ = false;
};

// The device takes the next id and its streams take the ids after it. The first device with two
// streams gets 100 with streams 101 and 102; the next device gets 103.
ObjectId FakeVcamClient::addDevice(std::optional<std::string> name,
                                   std::optional<std::string> modelUID, int streamCount) {
  std::lock_guard lock(mutex_);
  ObjectId id = nextId_++;
  Device device{std::move(name), std::move(modelUID), {}};
  for (int i = 0; i < streamCount; ++i) {
    device.streams.push_back(nextId_++);
  }
  // devices_ is ordered by id and ids only grow, so devices() lists devices in creation order.
  devices_[id] = std::move(device);
  return id;
}

// Queues already opened for the device stay alive; only their start() fails afterwards.
void FakeVcamClient::removeDevice(ObjectId device) {
  std::lock_guard lock(mutex_);
  devices_.erase(device);
}

void FakeVcamClient::clearDevices() {
  std::lock_guard lock(mutex_);
  devices_.clear();
}

void FakeVcamClient::setOpenFailure(std::optional<VcamError> error) {
  std::lock_guard lock(mutex_);
  openFailure_ = std::move(error);
}

void FakeVcamClient::setStartFailure(std::optional<VcamError> error) {
  std::lock_guard lock(mutex_);
  startFailure_ = std::move(error);
}

void FakeVcamClient::failNextEnqueue(VcamError error) {
  std::lock_guard lock(mutex_);
  enqueueFailure_ = std::move(error);
}

// Turning holding off also releases any frames already waiting.
void FakeVcamClient::setHoldsFrames(bool holds) {
  std::lock_guard lock(mutex_);
  holdsFrames_ = holds;
  if (!holds) {
    waiting_ = 0;
  }
}

void FakeVcamClient::drain() {
  std::lock_guard lock(mutex_);
  waiting_ = 0;
}

// Returns a copy taken under the lock, so later enqueues do not change what the caller holds.
std::vector<FakeVcamClient::EnqueuedFrame> FakeVcamClient::enqueued() const {
  std::lock_guard lock(mutex_);
  return std::vector<EnqueuedFrame>(enqueued_.begin(), enqueued_.end());
}

void FakeVcamClient::setRecordsPixels(bool records) {
  std::lock_guard lock(mutex_);
  recordsPixels_ = records;
}

size_t FakeVcamClient::enqueueCount() const {
  std::lock_guard lock(mutex_);
  return enqueueTotal_;
}

size_t FakeVcamClient::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

size_t FakeVcamClient::stopCount() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

size_t FakeVcamClient::openCount() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

size_t FakeVcamClient::devicesCallCount() const {
  std::lock_guard lock(mutex_);
  return devicesCalls_;
}

bool FakeVcamClient::isStreaming() const {
  std::lock_guard lock(mutex_);
  return streaming_ > 0;
}

// Counts every call. A device added without a name reports a null name.
std::vector<DeviceSummary> FakeVcamClient::devices() {
  std::lock_guard lock(mutex_);
  ++devicesCalls_;
  std::vector<DeviceSummary> result;
  for (const auto& [id, device] : devices_) {
    result.push_back(DeviceSummary{id, device.name});
  }
  return result;
}

std::optional<std::string> FakeVcamClient::modelUID(ObjectId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  // An unknown device and a device without a model UID both give none.
  return it == devices_.end() ? std::nullopt : it->second.modelUID;
}

std::optional<std::vector<ObjectId>> FakeVcamClient::streams(ObjectId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) {
    return std::nullopt;
  }
  return it->second.streams;
}

Result<std::shared_ptr<SinkQueue>, VcamError> FakeVcamClient::openSinkQueue(ObjectId device,
                                                                            ObjectId stream) {
  std::lock_guard lock(mutex_);
  // Counted before the failure checks, so failed opens show in openCount.
  ++opens_;
  if (openFailure_) {
    return fail(*openFailure_);
  }
  auto it = devices_.find(device);
  // Only a device's second stream can be opened. For a device 100 with streams 101 and 102, only
  // stream 102 succeeds, and a device with fewer than two streams cannot be opened.
  if (it == devices_.end() || it->second.streams.size() < 2 || it->second.streams[1] != stream) {
    return fail(VcamError::of(VcamErrorKind::noSuchObject));
  }
  return std::shared_ptr<SinkQueue>(std::make_shared<FakeSinkQueue>(*this, device, stream));
}

// ---- FakeVcamHost ----

bool FakeTakenFrame::read(const std::function<void(const FrameView&)>& reader) const {
  // Calls the reader synchronously with a view of the stored pixels and always reports success.
  reader(frameViewOf(*pixels_));
  return true;
}

void FakeVcamHost::setSendFailure(std::optional<VcamError> error) {
  std::lock_guard lock(mutex_);
  sendFailure_ = std::move(error);
}

void FakeVcamHost::queueTake(SinkTake take) {
  std::lock_guard lock(mutex_);
  takes_.push_back(std::move(take));
}

std::shared_ptr<FakeTakenFrame> FakeVcamHost::queueFrame(uint32_t argb, uint64_t sequence) {
  // Filled row by row through row(y), so only `width` pixels of each row are written.
  auto pixels = PixelBuffer::create(64, 36);
  for (int y = 0; y < pixels->height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pixels->row(y));
    std::fill(row, row + pixels->width(), argb);
  }
  auto frame = std::make_shared<FakeTakenFrame>(pixels, sequence);
  queueTake(SinkTake::of(frame));
  return frame;
}

// Copies the executor and delegate under the lock but posts outside it, so delegate callbacks may
// call back into the host. Before publish() there is no executor and the event is dropped. If the
// delegate is gone when the task runs, the event is also dropped.
template <class Event>
void FakeVcamHost::deliver(Event event) {
  std::shared_ptr<Executor> executor;
  std::weak_ptr<VcamHostDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    executor = executor_;
    delegate = delegate_;
  }
  if (!executor) {
    return;
  }
  executor->post([delegate, event] {
    if (auto strong = delegate.lock()) {
      event(*strong);
    }
  });
}

void FakeVcamHost::sourceStarts() {
  deliver([](VcamHostDelegate& d) { d.sourceStarted(); });
}
void FakeVcamHost::sourceStops() {
  deliver([](VcamHostDelegate& d) { d.sourceStopped(); });
}
void FakeVcamHost::writerArrives(WriterId writer) {
  deliver([writer](VcamHostDelegate& d) { d.sinkWriterArrived(writer); });
}
void FakeVcamHost::writerLeaves(WriterId writer) {
  deliver([writer](VcamHostDelegate& d) { d.sinkWriterLeft(writer); });
}
void FakeVcamHost::sinkStarts() {
  deliver([](VcamHostDelegate& d) { d.sinkStarted(); });
}
void FakeVcamHost::sinkStops() {
  deliver([](VcamHostDelegate& d) { d.sinkStopped(); });
}
void FakeVcamHost::connectionDrops() {
  deliver([](VcamHostDelegate& d) { d.connectionLost(); });
}

bool FakeVcamHost::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

DeviceDescription FakeVcamHost::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

std::vector<FakeVcamHost::SentFrame> FakeVcamHost::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

size_t FakeVcamHost::takeCount() const {
  std::lock_guard lock(mutex_);
  return takeCount_;
}

std::vector<uint64_t> FakeVcamHost::returnedSequences() const {
  std::lock_guard lock(mutex_);
  return returned_;
}

std::vector<WriterId> FakeVcamHost::refusedWriters() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// On failure, published_, the description, the delegate and the executor keep their earlier
// values. A second successful publish replaces all four.
Status<VcamError> FakeVcamHost::publish(const DeviceDescription& description,
                                        std::weak_ptr<VcamHostDelegate> delegate,
                                        std::shared_ptr<Executor> executor) {
  std::lock_guard lock(mutex_);
  if (publishFailure_) {
    return fail(*publishFailure_);
  }
  published_ = true;
  description_ = description;
  delegate_ = std::move(delegate);
  executor_ = std::move(executor);
  return {};
}

Status<VcamError> FakeVcamHost::sendOnSource(const FrameView& frame, uint64_t hostTimeNs) {
  std::lock_guard lock(mutex_);
  if (sendFailure_) {
    return fail(*sendFailure_);
  }
  // Only the first four bytes are read. memcpy avoids an unaligned read, and null data records 0.
  // The pointer itself is kept only to tell buffers apart.
  uint32_t first = 0;
  if (frame.data != nullptr) {
    std::memcpy(&first, frame.data, sizeof(first));
  }
  sent_.push_back(SentFrame{frame.data, first, hostTimeNs});
  return {};
}

SinkTake FakeVcamHost::takeFromSink() {
  std::lock_guard lock(mutex_);
  // Counted even when the script is empty and `empty` is returned.
  ++takeCount_;
  if (takes_.empty()) {
    return SinkTake::empty();
  }
  SinkTake take = std::move(takes_.front());
  takes_.pop_front();
  return take;
}

void FakeVcamHost::returnToSink(std::shared_ptr<TakenFrame> frame) {
  std::lock_guard lock(mutex_);
  // A null frame is ignored. Sequences are recorded in call order, duplicates included.
  if (frame) {
    returned_.push_back(frame->sequence());
  }
}

void FakeVcamHost::refuseSinkWriter(WriterId writer) {
  std::lock_guard lock(mutex_);
  refused_.push_back(writer);
}

}  // namespace vorlane::vcam
