// The camera frame path as the capture service runs it, per frame, at 720p and 1080p camera
// modes: YUY2 camera frame → BGRA (FrameConverter) → capture service (throttle, aspect-fill crop
// and scale to the output size, JPEG quality 80 or H.264 at the preset's rate) → delegate. Plus
// one face readiness check on a 720p frame with the face in the guide oval.
//
//   taskset -c 0 build/release/bench/capture/vorlane_capture_bench

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <random>

#include "app/capture/camera/camera_capture_service.h"
#include "app/core/logging/log_center.h"
#include "platform/camera/fake_camera_backend.h"
#include "platform/camera/frame_converter.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/media/scaler.h"
#include "platform/vision/face_analyzer.h"
#include "tests/fakes/camera/face_fixtures.h"

namespace vorlane {
namespace {

// The face photograph staged in a frame of the camera's size, with mild sensor-like noise.
std::shared_ptr<PixelBuffer> cameraPicture(int width, int height) {
  auto staged = testing::faceInGuide(testing::FaceFixture::graceHopper);
  auto picture = PixelBuffer::create(width, height);
  if (!scaleStretch(*staged, *picture)) {
    std::abort();
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture->row(y);
    for (int x = 0; x < width * 4; ++x) {
      row[x] = static_cast<uint8_t>(std::clamp(row[x] + noise(random), 0, 255));
    }
  }
  return picture;
}

// What a USB camera sends: YUY2.
std::vector<uint8_t> yuy2Of(const PixelBuffer& picture) {
  std::vector<uint8_t> yuy2(static_cast<size_t>(picture.width()) * 2 * picture.height());
  libyuv::ARGBToYUY2(picture.data(), static_cast<int>(picture.stride()), yuy2.data(),
                     picture.width() * 2, picture.width(), picture.height());
  return yuy2;
}

class CountingDelegate final : public CameraCaptureServiceDelegate {
 public:
  void cameraAuthorizationDidChange(CameraAuthorizationStatus) override {}
  void cameraDidOpen(const std::string&, const std::optional<std::string>&) override {}
  void camerasDidChange() override {}
  void cameraDidEncodeH264(const SharedBytes& unit, bool) override {
    ++frames;
    bytes += unit->size();
  }
  void cameraDidCaptureJPEG(const SharedBytes& jpeg, int) override {
    ++frames;
    bytes += jpeg->size();
  }
  void faceReadinessDidChange(bool) override {}
  void didCaptureFaceReference(const FaceReference&) override {}
  void cameraDidFail(const std::string&) override {}
  uint64_t frames = 0;
  uint64_t bytes = 0;
};

// Arguments: camera width, camera height, output width, output height, H.264 kbit/s (0: JPEG).
void BM_CameraFrameToEncoded(benchmark::State& state) {
  const int cameraWidth = static_cast<int>(state.range(0));
  const int cameraHeight = static_cast<int>(state.range(1));
  const int outputWidth = static_cast<int>(state.range(2));
  const int outputHeight = static_cast<int>(state.range(3));
  const int kbps = static_cast<int>(state.range(4));
  LogCenter::shared().setFileLoggingEnabled(false);

  auto queue = std::make_shared<ManualExecutor>();
  auto backend = FakeCameraBackend::create();
  backend->setDevices({CameraDevice{"bench", "Bench Camera", "", ""}});
  CameraCaptureService::Dependencies deps;
  deps.backend = backend;
  deps.queue = queue;
  auto service = CameraCaptureService::create(std::nullopt, outputWidth, outputHeight, 80, deps);
  auto delegate = std::make_shared<CountingDelegate>();
  service->setDelegate(delegate);
  service->applyOutputSettings(outputWidth, outputHeight, 80,
                               kbps > 0 ? std::optional<int>(kbps) : std::nullopt);
  service->start();
  queue->runUntilIdle();

  const auto yuy2 = yuy2Of(*cameraPicture(cameraWidth, cameraHeight));
  RawFrame raw;
  raw.format = CameraPixelFormat::yuy2;
  raw.width = cameraWidth;
  raw.height = cameraHeight;
  raw.planes[0] = RawPlane{yuy2.data(), yuy2.size(), cameraWidth * 2};
  FrameConverter converter;
  auto pool = PixelBufferPool::create(cameraWidth, cameraHeight, 4);

  for (auto _ : state) {
    // 33 ms of camera time per frame, so the throttle passes every one.
    queue->fakeClock().advance(std::chrono::milliseconds(33));
    auto frame = pool->acquire();
    if (!converter.convert(raw, *frame)) {
      state.SkipWithError("conversion failed");
      break;
    }
    frame->presentationNs = queue->clock().uptimeNanos();
    backend->deliverFrame(std::move(frame));
    queue->runUntilIdle();
  }
  if (delegate->frames != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("frames were lost");
  }
  state.counters["bytes_per_frame"] =
      delegate->frames > 0 ? static_cast<double>(delegate->bytes) / delegate->frames : 0;
  service->stop();
  queue->runUntilIdle();
}

BENCHMARK(BM_CameraFrameToEncoded)
    ->ArgNames({"cam_w", "cam_h", "out_w", "out_h", "kbps"})
    ->Args({1280, 720, 1280, 720, 0})
    ->Args({1280, 720, 1280, 720, 2500})
    ->Args({1920, 1080, 1280, 720, 0})
    ->Args({1920, 1080, 1280, 720, 2500})
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({1920, 1080, 1920, 1080, 4000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_FaceCheck720(benchmark::State& state) {
  auto analyzer = FaceAnalyzer::create();
  if (!analyzer.ok()) {
    state.SkipWithError(analyzer.error().c_str());
    return;
  }
  auto frame = cameraPicture(1280, 720);
  for (auto _ : state) {
    FaceReadiness result = evaluateFaceReadiness(*frame, 1280, 720, *analyzer.value());
    benchmark::DoNotOptimize(result);
    if (!result.ready()) {
      state.SkipWithError("the staged face should be ready");
      break;
    }
  }
}
BENCHMARK(BM_FaceCheck720)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vorlane
