/*
 * Test scaffolding that builds a CameraCaptureService from a fake camera backend, a manual
 * executor with a fake clock, a fake H.264 encoder factory and a scripted face evaluator, then
 * records what the service reports. RecordingDelegate appends each callback under its mutex. Every
 * FakeH264Encoder writes to one shared FakeH264Log, so counts and failure switches survive encoder
 * rebuilds. CaptureHarness ties these together: tests make frames with frame(), feed them with
 * push(), which drains the queue, and inspect the delegate, the encoder log, the captured log
 * entries or a snapshot.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/capture/camera/camera_capture_service.h"
#include "app/core/logging/log_center.h"
#include "platform/camera/fake_camera_backend.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/logging/capturing_log_sink.h"

// A capture service wired to a fake camera backend, a manual executor with a fake clock, a fake
// H.264 encoder and a scripted face check, with a delegate that records what it hears.
namespace vorlane::testing {

// Each callback locks mutex and appends to its own list. Authorization, open, cameras-changed and
// failure callbacks also add a line to events, giving one ordered record of those four kinds;
// frame and face callbacks do not.
class RecordingDelegate final : public CameraCaptureServiceDelegate {
 public:
  struct H264 {
    SharedBytes accessUnit;
    bool isKeyFrame = false;
  };

  void cameraAuthorizationDidChange(CameraAuthorizationStatus status) override {
    std::lock_guard lock(mutex);
    authorizations.push_back(status);
    events.push_back(std::string("authorization ") + std::string(rawValue(status)));
  }
  void cameraDidOpen(const std::string& uniqueID,
                     const std::optional<std::string>& selectedUniqueID) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(uniqueID, selectedUniqueID);
    events.push_back("open " + uniqueID);
  }
  void camerasDidChange() override {
    std::lock_guard lock(mutex);
    ++camerasChanged;
    events.push_back("cameras changed");
  }
  void cameraDidEncodeH264(const SharedBytes& accessUnit, bool isKeyFrame) override {
    std::lock_guard lock(mutex);
    h264.push_back(H264{accessUnit, isKeyFrame});
  }
  void cameraDidCaptureJPEG(const SharedBytes& jpeg, int height) override {
    std::lock_guard lock(mutex);
    jpegs.push_back(jpeg);
    jpegHeights.push_back(height);
  }
  void faceReadinessDidChange(bool ready) override {
    std::lock_guard lock(mutex);
    readiness.push_back(ready);
  }
  void didCaptureFaceReference(const FaceReference& reference) override {
    std::lock_guard lock(mutex);
    references.push_back(reference);
  }
  void cameraDidFail(const std::string& message) override {
    std::lock_guard lock(mutex);
    failures.push_back(message);
    events.push_back("fail " + message);
  }

  // Guards the lists below. Callbacks lock it, while tests read the public fields directly after
  // run() has drained the queue.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<CameraAuthorizationStatus> authorizations;
  std::vector<std::pair<std::string, std::optional<std::string>>> opened;
  int camerasChanged = 0;
  std::vector<H264> h264;
  std::vector<SharedBytes> jpegs;
  std::vector<int> jpegHeights;
  std::vector<bool> readiness;
  std::vector<FaceReference> references;
  std::vector<std::string> failures;
};

// Delivers one access unit per accepted picture, synchronously like the real encoder: a key
// frame first and after each request. Records what it was asked.
struct FakeH264Log {
  // created and bitrates grow only on successful factory calls; invalidated counts each encoder at
  // most once.
  int created = 0;
  int invalidated = 0;
  int keyFrameRequests = 0;
  std::vector<std::pair<int, int>> encodedSizes;
  std::vector<std::optional<uint64_t>> presentationTimes;
  std::vector<int> bitrates;
  // failCreation makes the factory return nullptr for as long as it is set. failNextEncode makes
  // one encode fail and is cleared by that call.
  bool failCreation = false;
  bool failNextEncode = false;
  // Byte length of every access unit, so emitted byte totals are this times the number of units.
  size_t accessUnitSize = 1000;
};

class FakeH264Encoder final : public CaptureH264Encoder {
 public:
  FakeH264Encoder(std::shared_ptr<FakeH264Log> log, int width, int height, Output output)
      : log_(std::move(log)), width_(width), height_(height), output_(std::move(output)) {}
  // Fails when invalidated, when a failure is scripted, or when the picture size differs from the
  // size given at creation; any failure also clears failNextEncode. On success it records the size
  // and time, takes and clears the key-frame wish, and calls output before returning.
  bool encode(const PixelBuffer& picture, std::optional<uint64_t> presentationNs) override {
    if (invalid_ || log_->failNextEncode || picture.width() != width_ ||
        picture.height() != height_) {
      log_->failNextEncode = false;
      return false;
    }
    log_->encodedSizes.emplace_back(picture.width(), picture.height());
    log_->presentationTimes.push_back(presentationNs);
    const bool key = wantsKey_;
    wantsKey_ = false;
    // Key and non-key units are filled with different byte values, so they differ in content as
    // well as flag.
    auto unit = std::make_shared<const Bytes>(log_->accessUnitSize, key ? 0x65 : 0x41);
    output_(unit, key, presentationNs);
    return true;
  }
  void requestKeyFrame() override {
    ++log_->keyFrameRequests;
    wantsKey_ = true;
  }
  // Counts only the first call, so repeated invalidation of one encoder adds one.
  void invalidate() override {
    if (!invalid_) {
      ++log_->invalidated;
    }
    invalid_ = true;
  }

  // The returned factory captures the shared log by value, so every encoder it makes reports to
  // the same log the test holds.
  static Factory factory(std::shared_ptr<FakeH264Log> log) {
    return [log](int width, int height, int kbps,
                 Output output) -> std::unique_ptr<CaptureH264Encoder> {
      if (log->failCreation) {
        return nullptr;
      }
      ++log->created;
      log->bitrates.push_back(kbps);
      return std::make_unique<FakeH264Encoder>(log, width, height, std::move(output));
    };
  }

 private:
  std::shared_ptr<FakeH264Log> log_;
  int width_;
  int height_;
  Output output_;
  // Starts true, so an encoder's first successful encode is a key frame.
  bool wantsKey_ = true;
  bool invalid_ = false;
};

inline CameraDevice camera(std::string uniqueID, std::string name, std::string manufacturer = {}) {
  // Builds a device with a fixed model string; manufacturer defaults to empty.
  return CameraDevice{std::move(uniqueID), std::move(name), std::move(manufacturer), "model"};
}

struct CaptureHarness {
  explicit CaptureHarness(std::optional<std::string> selected = std::nullopt, int width = 1280,
                          int height = 720, int quality = 80,
                          std::vector<CameraDevice> devices = {camera("cam-a", "Camera A")}) {
    // Turns off file logging on the process-wide LogCenter for every harness built.
    LogCenter::shared().setFileLoggingEnabled(false);
    backend->setDevices(std::move(devices));
    CameraCaptureService::Dependencies deps;
    deps.backend = backend;
    deps.queue = queue;
    deps.makeH264Encoder = FakeH264Encoder::factory(h264);
    // Records every check, then returns the next scripted result in order, or a default
    // FaceReadiness once the queue is empty. It captures this, so the harness must stay in place
    // while the service lives.
    deps.evaluateFace = [this](const PixelBuffer& frame, int outputWidth, int outputHeight) {
      ++faceChecks;
      checkedSizes.emplace_back(outputWidth, outputHeight);
      checkedFrames.push_back(&frame);
      FaceReadiness result;
      if (!faceResults.empty()) {
        result = faceResults.front();
        faceResults.pop_front();
      }
      return result;
    };
    service = CameraCaptureService::create(std::move(selected), width, height, quality, deps);
    service->setDelegate(delegate);
  }

  FakeClock& clock() { return queue->fakeClock(); }
  uint64_t now() { return clock().uptimeNanos(); }
  size_t run() { return queue->runUntilIdle(); }

  // A grey frame of the given size stamped with the given presentation time (default: now).
  std::shared_ptr<PixelBuffer> frame(std::optional<uint64_t> presentationNs = std::nullopt,
                                     int width = 1280, int height = 720) {
    auto buffer = PixelBuffer::create(width, height);
    std::fill(buffer->data(), buffer->data() + buffer->byteSize(), 0x80);
    // The default time is read when frame() is called, not when the frame is pushed.
    buffer->presentationNs = presentationNs ? *presentationNs : now();
    return buffer;
  }

  // Pushes a frame through the running stream and lets the queue handle it.
  bool push(std::shared_ptr<PixelBuffer> buffer) {
    // The result only says the backend took the frame. run() then drains the queue so the frame is
    // fully handled before push returns.
    const bool taken = backend->deliverFrame(std::move(buffer));
    run();
    return taken;
  }

  CameraCaptureService::Snapshot snapshot() { return service->snapshot(); }

  // Starts with access granted and runs the queue: the camera opens and runs.
  void startRunning() {
    service->start();
    run();
  }

  // A ready result with fixed angles, box and lip gap that tests can compare against.
  static FaceReadiness ready(double yaw = 1, double pitch = 2, double roll = 3) {
    FaceReadiness r;
    r.check = FaceCheck::ready;
    r.yaw = yaw;
    r.pitch = pitch;
    r.roll = roll;
    r.box = NormalizedRect{0.4, 0.2, 0.2, 0.3};
    r.lipGap = 0.01;
    return r;
  }
  static FaceReadiness notReady() {
    FaceReadiness r;
    r.check = FaceCheck::outsideGuide;
    return r;
  }

  // These initializers run before the constructor body, which uses them. service is declared last,
  // so it is destroyed first, before the fakes and the log capture it refers to.
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeCameraBackend> backend = FakeCameraBackend::create();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<FakeH264Log> h264 = std::make_shared<FakeH264Log>();
  std::deque<FaceReadiness> faceResults;
  int faceChecks = 0;
  std::vector<std::pair<int, int>> checkedSizes;
  std::vector<const PixelBuffer*> checkedFrames;
  ScopedLogCapture logs;
  std::shared_ptr<CameraCaptureService> service;
};

}  // namespace vorlane::testing
