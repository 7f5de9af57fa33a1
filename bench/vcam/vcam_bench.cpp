// The virtual camera's per-frame work on one core, without the media server: the sink writer's
// render and enqueue (from a 720p JPEG, which it must decode, and from a decoded 1080p picture),
// and the extension's forward of one 1080p frame from the sink to the source. The queues copy
// each frame into memory of their own, as the PipeWire streams do.
//
//   build/release/bench/vcam/vorlane_vcam_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "app/core/logging/log_center.h"
#include "app/runtime/sink/virtual_camera_sink_client.h"
#include "camera-extension/device_source.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/media/jpeg_codec.h"
#include "platform/vcam/fake_vcam.h"
#include "platform/vcam/pixel_conversion.h"

namespace vorlane {
namespace {

// A picture with gradients and noise, so the JPEG is as heavy as a camera's.
std::shared_ptr<PixelBuffer> cameraLikePicture(int width, int height) {
  auto picture = PixelBuffer::create(width, height);
  std::mt19937 random(42);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture->row(y);
    for (int x = 0; x < width; ++x) {
      const int noise = static_cast<int>(random() % 24);
      row[x * 4 + 0] = static_cast<uint8_t>((x * 255 / width + noise) & 0xFF);
      row[x * 4 + 1] = static_cast<uint8_t>((y * 255 / height + noise) & 0xFF);
      row[x * 4 + 2] = static_cast<uint8_t>(((x + y) * 127 / (width + height) + noise) & 0xFF);
      row[x * 4 + 3] = 0xFF;
    }
  }
  return picture;
}

// One device whose sink queue copies every frame into a buffer of its own.
class CopyingQueue final : public vcam::SinkQueue {
 public:
  Status<vcam::VcamError> start() override { return {}; }
  void stop() override {}
  size_t capacity() const override { return 3; }
  bool isEmpty() override { return true; }
  Status<vcam::VcamError> enqueue(const PixelBuffer& frame, uint64_t) override {
    const size_t rowBytes = static_cast<size_t>(frame.width()) * 4;
    for (int y = 0; y < frame.height(); ++y) {
      std::memcpy(memory_.data() + rowBytes * static_cast<size_t>(y), frame.row(y), rowBytes);
    }
    benchmark::DoNotOptimize(memory_.data());
    return {};
  }

 private:
  std::vector<uint8_t> memory_ =
      std::vector<uint8_t>(size_t{vcam::kFrameWidth} * vcam::kFrameHeight * 4);
};

class CopyingClient final : public vcam::VcamClient {
 public:
  std::vector<vcam::DeviceSummary> devices() override { return {{1, std::string("Vorlane")}}; }
  std::optional<std::string> modelUID(vcam::ObjectId) override {
    return std::string(vcam::kModelUID);
  }
  std::optional<std::vector<vcam::ObjectId>> streams(vcam::ObjectId) override {
    return std::vector<vcam::ObjectId>{2, 3};
  }
  Result<std::shared_ptr<vcam::SinkQueue>, vcam::VcamError> openSinkQueue(vcam::ObjectId,
                                                                          vcam::ObjectId) override {
    return std::shared_ptr<vcam::SinkQueue>(std::make_shared<CopyingQueue>());
  }
};

struct SinkFixture {
  SinkFixture() {
    LogCenter::shared().setFileLoggingEnabled(false);
    LogCenter::shared().setJournalWriter(nullptr);
    writer->connectIfNeeded();
    writer->setSendsOnArrival(true);
    queue->runUntilIdle();
  }
  ~SinkFixture() {
    writer->stop();
    queue->runUntilIdle();
  }
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<VirtualCameraSinkClient> writer =
      VirtualCameraSinkClient::create(std::make_shared<CopyingClient>(), queue);
};

// Decode, stretch to 1920 x 1080 and enqueue one new 720p JPEG frame.
void BM_SinkRenderAndEnqueueFrom720pJpeg(benchmark::State& state) {
  SinkFixture fixture;
  auto jpeg = std::make_shared<const Bytes>(encodeJpeg(*cameraLikePicture(1280, 720), 85).value());
  for (auto _ : state) {
    // Each submit is a new revision, so each transmission decodes.
    fixture.writer->submitJpeg(jpeg);
    fixture.queue->runUntilIdle();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg->size());
}
BENCHMARK(BM_SinkRenderAndEnqueueFrom720pJpeg)->Unit(benchmark::kMillisecond);

// Enqueue one decoded 1080p frame (a Proxy frame from the H.264 decoder).
void BM_SinkRenderAndEnqueueFrom1080pPixelBuffer(benchmark::State& state) {
  SinkFixture fixture;
  std::shared_ptr<const PixelBuffer> frame = cameraLikePicture(1920, 1080);
  for (auto _ : state) {
    fixture.writer->submitPixelBuffer(frame);
    fixture.queue->runUntilIdle();
  }
}
BENCHMARK(BM_SinkRenderAndEnqueueFrom1080pPixelBuffer)->Unit(benchmark::kMillisecond);

// The extension's side: a host whose sink always holds one 1080p frame and whose source copies
// (or converts) each frame into its own buffer, as the PipeWire source does for its reader.
class ForwardingHost final : public vcam::VcamHost {
 public:
  explicit ForwardingHost(vcam::PixelFormat readerFormat) : format_(readerFormat) {
    frame_ = std::make_shared<vcam::FakeTakenFrame>(cameraLikePicture(1920, 1080), 1);
    memory_.resize(vcam::layoutOf(format_, vcam::kFrameWidth, vcam::kFrameHeight).size);
  }
  Status<vcam::VcamError> publish(const vcam::DeviceDescription&,
                                  std::weak_ptr<vcam::VcamHostDelegate>,
                                  std::shared_ptr<Executor>) override {
    return {};
  }
  Status<vcam::VcamError> sendOnSource(const vcam::FrameView& frame, uint64_t) override {
    if (!vcam::convertFrame(frame, format_, memory_)) {
      return fail(vcam::VcamError::of(vcam::VcamErrorKind::invalidFrame));
    }
    benchmark::DoNotOptimize(memory_.data());
    return {};
  }
  vcam::SinkTake takeFromSink() override { return vcam::SinkTake::of(frame_); }
  void returnToSink(std::shared_ptr<vcam::TakenFrame>) override {}
  void refuseSinkWriter(vcam::WriterId) override {}

 private:
  vcam::PixelFormat format_;
  std::shared_ptr<vcam::FakeTakenFrame> frame_;
  std::vector<uint8_t> memory_;
};

class NullJournal final : public JournalWriter {
 public:
  void write(std::string_view, std::string_view, JournalPriority, std::string_view) override {}
};

void forward(benchmark::State& state, vcam::PixelFormat readerFormat) {
  auto queue = std::make_shared<ManualExecutor>();
  auto host = std::make_shared<ForwardingHost>(readerFormat);
  auto log = std::make_shared<const extension::ExtensionLog>(std::make_shared<NullJournal>());
  auto device = std::make_shared<extension::DeviceSource>(queue, host, log, nullptr, "bench");
  device->startStreaming();
  device->sinkWriterArrived(1);
  device->sinkStarted();
  queue->runUntilIdle();
  for (auto _ : state) {
    device->consumeFromSink();
  }
  device->shutdown();
}

// One 1080p frame from the sink to a reader that takes BGRA (a copy).
void BM_ExtensionForward1080pFrame(benchmark::State& state) {
  forward(state, vcam::PixelFormat::bgra);
}
BENCHMARK(BM_ExtensionForward1080pFrame)->Unit(benchmark::kMillisecond);

// The same for a reader that only takes YUY2 (a conversion).
void BM_ExtensionForward1080pFrameToYuy2Reader(benchmark::State& state) {
  forward(state, vcam::PixelFormat::yuy2);
}
BENCHMARK(BM_ExtensionForward1080pFrameToYuy2Reader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlane
