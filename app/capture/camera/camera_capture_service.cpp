/*
 * Runs one camera for the app: it lists devices through a CameraBackend, opens a stream for the
 * chosen one, and turns each kept frame into a preview callback, an optional face-readiness check,
 * and a JPEG or H.264 output sent to a weakly held delegate. All mutable state lives on the serial
 * queue `queue_`: public methods only post work through onQueue, and backend, stream and timer
 * callbacks hop onto that queue too, holding weak references so queued work never keeps the
 * service alive. start() must come first: it records that capture is wanted, registers for device
 * changes, settles permission, then beginRunning opens the stream via configureSession and arms
 * the startup frame check and the stats timer. Each opened stream carries a generation number, so
 * frames already posted by a replaced stream are ignored. Frames are throttled by presentation
 * time before previews, face checks and encoding see them.
 */
#include "app/capture/camera/camera_capture_service.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/capture/frames/frame_headers.h"
#include "app/capture/h264/h264_encoder.h"
#include "app/core/logging/log_center.h"
#include "platform/base/numbers.h"
#include "platform/camera/pipewire_camera_backend.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/media/scaler.h"
#include "platform/vision/face_analyzer.h"

namespace vorlane {

namespace {

using namespace std::chrono_literals;

// Output sizes below these are raised to them, both in the constructor and in
// applyOutputSettingsOnQueue.
constexpr int kMinOutputWidth = 160;
constexpr int kMinOutputHeight = 120;
// Frames closer together than this (in presentation time) are dropped. Frame times are compared
// in whole nanoseconds, so that 30 ms steps of a large uptime never come out as 29.999… ms.
constexpr int64_t kThrottleNanos = 25'000'000;
// At most one face check per this much frame time.
constexpr int64_t kFaceCheckNanos = 90'000'000;
// A ready frame older than this is no longer photographed.
constexpr Duration kReadyFrameLifetime = 500ms;
// After the camera starts or is reopened, no frame passing the throttle within this delay marks
// the stream as failed.
constexpr Duration kStartupFrameCheckDelay = 2s;
// Period of flushStats; the first flush of a run only records its start time.
constexpr Duration kStatsInterval = 1s;

// The subtraction is done in double, so a presentation time later than now gives a negative age
// instead of wrapping as unsigned. Example: now 1 000 000 000 and presentation 970 000 000 give
// 30.0 ms.
double ageMs(uint64_t nowNs, uint64_t presentationNs) {
  return (static_cast<double>(nowNs) - static_cast<double>(presentationNs)) / 1e6;
}

// Maps a percent to 0.01…1.0 after clamping to 1…100. Examples: 0 gives 0.01, 85 gives 0.85, 250
// gives 1.0.
double clampedQuality(int percent) {
  return std::clamp(percent, 1, 100) / 100.0;
}

// Owns an H264FrameEncoder and forwards each CaptureH264Encoder call to it unchanged.
class H264FrameEncoderAdapter final : public CaptureH264Encoder {
 public:
  explicit H264FrameEncoderAdapter(std::unique_ptr<H264FrameEncoder> encoder)
      : encoder_(std::move(encoder)) {}
  bool encode(const PixelBuffer& picture, std::optional<uint64_t> presentationNs) override {
    return encoder_->encode(picture, presentationNs);
  }
  void requestKeyFrame() override { encoder_->requestKeyFrame(); }
  void invalidate() override { encoder_->invalidate(); }

 private:
  std::unique_ptr<H264FrameEncoder> encoder_;
};

// Returns an evaluator closure that shares one Loader. Calls made before loading finishes, and all
// calls after a failed load, return a default FaceReadiness. A failed load is logged only once.
FaceReadinessEvaluator defaultFaceEvaluator() {
  // The landmark model takes about a second to load. It loads on a thread of its own, started by
  // the first check, so that the capture queue never stalls on it; until it is there, frames
  // count as not ready.
  struct Loader {
    std::mutex mutex;
    bool started = false;
    bool finished = false;
    std::unique_ptr<FaceAnalyzer> analyzer;  // used only on the capture queue once finished
    // Set after the load failure has been logged, so later checks stay silent.
    bool reported = false;
    std::string error;
  };
  auto loader = std::make_shared<Loader>();
  return [loader](const PixelBuffer& frame, int outputWidth, int outputHeight) {
    {
      std::lock_guard lock(loader->mutex);
      if (!loader->started) {
        loader->started = true;
        // The detached thread holds its own reference to the loader, so the loader outlives the
        // evaluator if the evaluator is destroyed first. Results are written under the same mutex
        // that the checks read.
        std::thread([loader] {
          auto created = FaceAnalyzer::create();
          std::lock_guard lock(loader->mutex);
          if (created.ok()) {
            loader->analyzer = std::move(created).value();
          } else {
            loader->error = created.error();
          }
          loader->finished = true;
        }).detach();
      }
      if (!loader->finished) {
        return FaceReadiness{};
      }
      if (!loader->analyzer) {
        if (!loader->reported) {
          loader->reported = true;
          log(LogLevel::error, LogCategory::capture, "face check unavailable", false,
              {{"reason", loader->error}});
        }
        return FaceReadiness{};
      }
    }
    // The analyzer is used outside the lock. Once finished is true, the loader thread no longer
    // touches it, and the analyzer is used only from the capture queue.
    return evaluateFaceReadiness(frame, outputWidth, outputHeight, *loader->analyzer);
  };
}

// Formats the box as "x,y wxh", with each value passed to formatFixed with two digits.
std::string formatBox(const NormalizedRect& box) {
  return formatFixed(box.x, 2) + "," + formatFixed(box.y, 2) + " " + formatFixed(box.width, 2) +
         "x" + formatFixed(box.height, 2);
}

}  // namespace

// --- free functions ---------------------------------------------------------------------------

CaptureH264Encoder::Factory CaptureH264Encoder::defaultFactory() {
  // Creates an H264FrameEncoder whose encoded frames are passed to output as access unit,
  // key-frame flag and time. A failed creation returns nullptr, which callers treat as "no
  // encoder".
  return [](int width, int height, int bitrateKbps,
            Output output) -> std::unique_ptr<CaptureH264Encoder> {
    auto encoder = H264FrameEncoder::create(
        width, height, bitrateKbps, [output = std::move(output)](const H264EncodedFrame& frame) {
          output(frame.accessUnit, frame.isKeyFrame, frame.presentationNs);
        });
    if (!encoder) {
      return nullptr;
    }
    return std::make_unique<H264FrameEncoderAdapter>(std::move(encoder));
  };
}

// Picks by priority: the selected id, then the currently opened id, then the first device in the
// list. Example: devices [A, B], selected "C" (not present), opened "B" gives B. An empty list
// gives nullopt.
std::optional<CameraDevice> chooseCamera(const std::vector<CameraDevice>& devices,
                                         const std::optional<std::string>& selectedUniqueID,
                                         const std::optional<std::string>& openedUniqueID) {
  if (devices.empty()) {
    return std::nullopt;
  }
  // Each optional is checked in turn, and an unset one is skipped.
  for (const auto* wanted : {&selectedUniqueID, &openedUniqueID}) {
    if (!*wanted) {
      continue;
    }
    for (const CameraDevice& device : devices) {
      if (device.uniqueID == **wanted) {
        return device;
      }
    }
  }
  return devices.front();
}

// Heights of 1080 or more ask the camera for 1920x1080, and every smaller height asks for
// 1280x720. Example: 720 gives 1280x720, 1440 gives 1920x1080. Frame rate is
// kTargetFramesPerSecond truncated to int.
CameraStreamRequest captureRequestForOutputHeight(int outputHeight) {
  if (outputHeight >= 1080) {
    return CameraStreamRequest{1920, 1080,
                               static_cast<int>(CameraCaptureService::kTargetFramesPerSecond)};
  }
  return CameraStreamRequest{1280, 720,
                             static_cast<int>(CameraCaptureService::kTargetFramesPerSecond)};
}

// --- type-level operations ----------------------------------------------------------------------

std::vector<CameraDevice> CameraCaptureService::discoverVideoDevices() {
  return discoverVideoDevices(*PipeWireCameraBackend::shared());
}

// Removes devices for which isVorlaneVirtualCamera holds, then orders by display name and, on
// equal names, by unique id. The resulting order decides chooseCamera's fallback to the front
// device.
std::vector<CameraDevice> CameraCaptureService::discoverVideoDevices(CameraBackend& backend) {
  std::vector<CameraDevice> devices = backend.devices();
  devices.erase(std::remove_if(devices.begin(), devices.end(), isVorlaneVirtualCamera),
                devices.end());
  std::stable_sort(devices.begin(), devices.end(),
                   [](const CameraDevice& a, const CameraDevice& b) {
                     if (a.displayName != b.displayName) {
                       return a.displayName < b.displayName;
                     }
                     return a.uniqueID < b.uniqueID;
                   });
  return devices;
}

std::vector<CameraDeviceOption> CameraCaptureService::availableCameras() {
  return availableCameras(*PipeWireCameraBackend::shared());
}

// Also logs the count and a comma-joined list of display names.
std::vector<CameraDeviceOption> CameraCaptureService::availableCameras(CameraBackend& backend) {
  std::vector<CameraDeviceOption> options;
  std::string names;
  for (const CameraDevice& device : discoverVideoDevices(backend)) {
    options.push_back(CameraDeviceOption{device.uniqueID, device.displayName});
    if (!names.empty()) {
      names += ",";
    }
    names += device.displayName;
  }
  log(LogLevel::info, LogCategory::capture, "discovered cameras", false,
      {{"count", formatUInt(options.size())}, {"names", names}});
  return options;
}

// Always returns nullopt here, so callers get no settings link.
std::optional<std::string> CameraCaptureService::cameraPrivacySettingsURL() {
  return std::nullopt;
}

// --- creation -----------------------------------------------------------------------------------

std::shared_ptr<CameraCaptureService> CameraCaptureService::create(
    std::optional<std::string> selectedCameraUniqueID, int outputWidth, int outputHeight,
    int jpegQualityPercent, Dependencies dependencies) {
  // The service is always owned by a shared_ptr, because onQueue and every callback rely on
  // weak_from_this.
  return std::shared_ptr<CameraCaptureService>(
      new CameraCaptureService(std::move(selectedCameraUniqueID), outputWidth, outputHeight,
                               jpegQualityPercent, std::move(dependencies)));
}

// Each missing dependency is replaced by its default: the shared PipeWire backend, a new serial
// queue, the default H.264 factory and the lazily loading face evaluator.
CameraCaptureService::CameraCaptureService(std::optional<std::string> selectedCameraUniqueID,
                                           int outputWidth, int outputHeight,
                                           int jpegQualityPercent, Dependencies dependencies)
    : backend_(dependencies.backend ? std::move(dependencies.backend)
                                    : PipeWireCameraBackend::shared()),
      queue_(dependencies.queue ? std::move(dependencies.queue)
                                : std::shared_ptr<Executor>(SerialQueue::create(kQueueLabel))),
      makeH264Encoder_(dependencies.makeH264Encoder ? std::move(dependencies.makeH264Encoder)
                                                    : CaptureH264Encoder::defaultFactory()),
      evaluateFace_(dependencies.evaluateFace ? std::move(dependencies.evaluateFace)
                                              : defaultFaceEvaluator()),
      selectedCameraUniqueID_(std::move(selectedCameraUniqueID)),
      outputWidth_(std::max(outputWidth, kMinOutputWidth)),
      outputHeight_(std::max(outputHeight, kMinOutputHeight)),
      jpegQuality_(clampedQuality(jpegQualityPercent)) {}

CameraCaptureService::~CameraCaptureService() {
  if (deviceObserverToken_) {
    backend_->removeDeviceObserver(*deviceObserverToken_);
  }
  startupFrameCheck_.cancel();
  // Stops the camera stream; no stream callback runs after this.
  input_.reset();
}

// The delegate is guarded by its own mutex because it is also read from encoder output callbacks,
// which may run off the queue.
void CameraCaptureService::setDelegate(std::weak_ptr<CameraCaptureServiceDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<CameraCaptureServiceDelegate> CameraCaptureService::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

// Queued work runs only if the service still exists when the queue reaches it. It captures a weak
// pointer, so pending work does not delay destruction.
template <class F>
void CameraCaptureService::onQueue(F&& work) {
  std::weak_ptr<CameraCaptureService> weak = weak_from_this();
  queue_->post([weak, work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock()) {
      work(*self);
    }
  });
}

// Uptime of the queue's clock. It is used as the frame time when a frame has no presentation time.
uint64_t CameraCaptureService::nowNs() const {
  return queue_->clock().uptimeNanos();
}

// --- instance operations ------------------------------------------------------------------------

void CameraCaptureService::start() {
  onQueue([](CameraCaptureService& self) { self.startOnQueue(); });
}

void CameraCaptureService::stop() {
  onQueue([](CameraCaptureService& self) { self.stopOnQueue(); });
}

// Stores the choice and reruns the device-change logic. If capture is not wanted, or not
// authorized, nothing else happens.
void CameraCaptureService::selectCamera(std::optional<std::string> uniqueID) {
  onQueue([uniqueID = std::move(uniqueID)](CameraCaptureService& self) {
    self.selectedCameraUniqueID_ = uniqueID;
    self.handleDeviceChange();
  });
}

void CameraCaptureService::applyOutputSettings(int width, int height, int jpegQualityPercent,
                                               std::optional<int> h264Kbps) {
  // Arguments are captured by value, because the caller's values are gone by the time the queue
  // runs the work.
  onQueue([=](CameraCaptureService& self) {
    self.applyOutputSettingsOnQueue(width, height, jpegQualityPercent, h264Kbps);
  });
}

void CameraCaptureService::requestKeyFrame() {
  onQueue([](CameraCaptureService& self) {
    if (self.h264Encoder_) {
      self.h264Encoder_->requestKeyFrame();
    }
  });
}

// A real change clears faceReady_ and both held frames without telling the delegate. The next
// checks rebuild readiness.
void CameraCaptureService::setChecksFacing(bool checksFacing) {
  onQueue([checksFacing](CameraCaptureService& self) {
    if (checksFacing == self.checksFacing_) {
      return;
    }
    self.checksFacing_ = checksFacing;
    self.faceReady_ = false;
    self.dropReadyFrames();
  });
}

void CameraCaptureService::captureFacePhoto() {
  onQueue([](CameraCaptureService& self) { self.captureFacePhotoOnQueue(); });
}

// Tokens come from an increasing counter. A new entry has no last frame time, so the next frame is
// always due for it.
uint64_t CameraCaptureService::addPreviewObserver(PreviewObserver observer,
                                                  Duration minimumInterval) {
  std::lock_guard lock(previewMutex_);
  const uint64_t token = nextPreviewToken_++;
  previewObservers_[token] = PreviewEntry{std::move(observer), minimumInterval, std::nullopt};
  return token;
}

void CameraCaptureService::removePreviewObserver(uint64_t token) {
  std::lock_guard lock(previewMutex_);
  previewObservers_.erase(token);
}

// Must run on the queue. It copies state into a plain value for inspection.
CameraCaptureService::Snapshot CameraCaptureService::snapshot() const {
  VORLANE_ASSERT_ON(*queue_);
  Snapshot s;
  s.outputWidth = outputWidth_;
  s.outputHeight = outputHeight_;
  s.jpegQuality = jpegQuality_;
  s.h264Kbps = h264Kbps_;
  s.selectedCameraUniqueID = selectedCameraUniqueID_;
  s.openedCameraUniqueID = openedCameraUniqueID_;
  s.captureWanted = captureWanted_;
  s.running = running_;
  s.frameCheckFailed = frameCheckFailed_;
  s.checksFacing = checksFacing_;
  s.faceReady = faceReady_;
  s.holdsReadyFrame = readyFrame_.has_value();
  s.holdsFrameBeforeReady = frameBeforeReady_.has_value();
  s.hasH264Encoder = h264Encoder_ != nullptr;
  s.hasScaledBufferPool = scaledBufferPool_ != nullptr;
  s.emittedFrameCount = emittedFrameCount_;
  s.droppedFrameCount = droppedFrameCount_;
  s.emittedJPEGBytes = emittedJPEGBytes_;
  s.h264EncodersCreated = h264EncodersCreated_;
  s.scaledBufferPoolsCreated = scaledBufferPoolsCreated_;
  return s;
}

// --- camera -------------------------------------------------------------------------------------

CameraAuthorizationStatus CameraCaptureService::authorizationStatus() const {
  return cameraAuthorizationStatusFromSystem(backend_->accessStatus());
}

// The backend may call the observer on any thread. The observer posts to the queue holding weak
// references to both the queue and the service, so it keeps neither alive. The delegate hears
// camerasDidChange before the service re-evaluates its camera.
void CameraCaptureService::registerDeviceObserver() {
  std::weak_ptr<CameraCaptureService> weak = weak_from_this();
  std::weak_ptr<Executor> queue = queue_;
  deviceObserverToken_ =
      backend_->addDeviceObserver([weak, queue](const CameraDevice& device, DeviceEvent) {
        // Our own virtual camera coming and going is not a camera change.
        if (isVorlaneVirtualCamera(device)) {
          return;
        }
        if (auto executor = queue.lock()) {
          executor->post([weak] {
            if (auto self = weak.lock()) {
              if (auto delegate = self->delegate()) {
                delegate->camerasDidChange();
              }
              self->handleDeviceChange();
            }
          });
        }
      });
}

// Sets captureWanted_ first, so a later permission answer or device change knows capture should
// run.
void CameraCaptureService::startOnQueue() {
  VORLANE_ASSERT_ON(*queue_);
  captureWanted_ = true;
  if (!deviceObserverToken_) {
    registerDeviceObserver();
  }
  // Cancelling and replacing the task keeps a check left over from an earlier run from firing.
  startupFrameCheck_.cancel();
  startupFrameCheck_ = ScheduledTask();
  const CameraAuthorizationStatus status = authorizationStatus();
  log(LogLevel::notice, LogCategory::capture, "starting capture", false,
      {{"permission", std::string(rawValue(status))},
       {"selected_camera_unique_id", selectedCameraUniqueID_.value_or("")},
       {"target_fps", formatFixed(kTargetFramesPerSecond, 1)}});
  auto delegate = this->delegate();
  if (delegate) {
    delegate->cameraAuthorizationDidChange(status);
  }
  switch (status) {
    case CameraAuthorizationStatus::authorized:
      beginRunning();
      break;
    case CameraAuthorizationStatus::notDetermined: {
      log(LogLevel::notice, LogCategory::capture, "requesting camera permission");
      std::weak_ptr<CameraCaptureService> weak = weak_from_this();
      std::weak_ptr<Executor> queue = queue_;
      // The permission answer may arrive on any thread, so it is posted to the queue before any
      // state is touched.
      backend_->requestAccess([weak, queue](bool granted) {
        if (auto executor = queue.lock()) {
          executor->post([weak, granted] {
            if (auto self = weak.lock()) {
              self->handlePermissionAnswer(granted);
            }
          });
        }
      });
      break;
    }
    case CameraAuthorizationStatus::denied:
    case CameraAuthorizationStatus::restricted:
      log(LogLevel::error, LogCategory::capture, "camera permission denied", true,
          {{"status", std::string(rawValue(status))}});
      if (delegate) {
        delegate->cameraDidFail(
            "Camera permission denied. Enable Vorlane in System Settings -> Privacy & Security "
            "-> Camera");
      }
      break;
    case CameraAuthorizationStatus::unknown:
      log(LogLevel::error, LogCategory::capture, "unknown camera authorization status");
      if (delegate) {
        delegate->cameraDidFail("Unknown camera authorization status");
      }
      break;
  }
}

// A refusal reports denied and a failure to the delegate, then stops there.
void CameraCaptureService::handlePermissionAnswer(bool granted) {
  VORLANE_ASSERT_ON(*queue_);
  log(LogLevel::notice, LogCategory::capture, "camera permission result", true,
      {{"granted", granted ? "true" : "false"}});
  auto delegate = this->delegate();
  if (!granted) {
    if (delegate) {
      delegate->cameraAuthorizationDidChange(CameraAuthorizationStatus::denied);
      delegate->cameraDidFail("Camera access denied by user");
    }
    return;
  }
  if (delegate) {
    delegate->cameraAuthorizationDidChange(CameraAuthorizationStatus::authorized);
  }
  // stop() may have come while the question was open: then the camera stays off.
  if (captureWanted_) {
    beginRunning();
  }
}

// Resets didEmitAnyFrame_ so the startup check measures only this run. When configureSession
// fails, neither the check nor the stats timer is armed.
void CameraCaptureService::beginRunning() {
  VORLANE_ASSERT_ON(*queue_);
  didEmitAnyFrame_ = false;
  if (!configureSession()) {
    return;
  }
  // The stream is started here only on the change from stopped to running. A stream opened while
  // already running is started inside configureSession.
  if (!running_) {
    running_ = true;
    if (input_) {
      input_->stream->start();
    }
    log(LogLevel::notice, LogCategory::capture, "AVCaptureSession started", true);
  }
  scheduleStartupFrameCheck();
  startStatsTimer();
}

// Without an input this is false. While stopped, any existing input counts as healthy; while
// running, its stream must report that it is running.
bool CameraCaptureService::inputIsHealthy() const {
  return input_ && (!running_ || input_->stream->isRunning());
}

// Bumping the generation after the reset makes frames already posted by the old stream fail the
// generation test in receiveFrame.
void CameraCaptureService::removeInput() {
  // Destroying the stream stops it; frames it already handed over are dropped by generation.
  input_.reset();
  ++inputGeneration_;
}

// Returns false when no camera exists or the stream cannot be opened; otherwise returns true,
// after keeping or reopening the stream. Held face frames are dropped in every case.
bool CameraCaptureService::configureSession() {
  VORLANE_ASSERT_ON(*queue_);
  dropReadyFrames();
  const std::vector<CameraDevice> devices = discoverVideoDevices(*backend_);
  const std::optional<CameraDevice> chosen =
      chooseCamera(devices, selectedCameraUniqueID_, openedCameraUniqueID_);
  auto delegate = this->delegate();
  if (!chosen) {
    removeInput();
    openedCameraUniqueID_.reset();
    if (delegate) {
      delegate->cameraDidFail("No camera device available");
    }
    return false;
  }
  if (selectedCameraUniqueID_ && *selectedCameraUniqueID_ != chosen->uniqueID) {
    log(LogLevel::warning, LogCategory::capture, "saved camera not connected, using another camera",
        false,
        {{"saved_unique_id", *selectedCameraUniqueID_}, {"using_unique_id", chosen->uniqueID}});
  }
  log(LogLevel::notice, LogCategory::capture, "selected device", false,
      {{"name", chosen->displayName},
       {"model", chosen->model},
       {"manufacturer", chosen->manufacturer},
       {"unique_id", chosen->uniqueID}});

  const CameraStreamRequest request = captureRequestForOutputHeight(outputHeight_);
  // Reopening a camera costs a renegotiation and a visible gap; a healthy stream of the same
  // camera in the same mode stays as it is.
  const bool keep = input_ && input_->uniqueID == chosen->uniqueID && input_->request == request &&
                    !frameCheckFailed_ && inputIsHealthy();
  if (!keep) {
    removeInput();
    openedCameraUniqueID_.reset();
    // Captured after removeInput, so it equals the generation this new stream is stored under.
    const uint64_t generation = inputGeneration_;
    std::weak_ptr<CameraCaptureService> weak = weak_from_this();
    std::weak_ptr<Executor> queue = queue_;
    auto inFlight = frameInFlight_;
    CameraStreamCallbacks callbacks;
    // Backpressure: the stream is told to skip frames while one is queued or being processed, so
    // at most one frame waits on the queue.
    callbacks.wantsFrame = [inFlight] { return !inFlight->load(); };
    callbacks.onFrame = [weak, queue, inFlight, generation](std::shared_ptr<PixelBuffer> frame) {
      auto executor = queue.lock();
      if (!executor) {
        return;
      }
      // Set before posting and cleared after receiveFrame returns. It is cleared even when the
      // service is already gone, so the stream is not blocked for good.
      inFlight->store(true);
      executor->post([weak, inFlight, generation, frame = std::move(frame)]() mutable {
        if (auto self = weak.lock()) {
          self->receiveFrame(std::move(frame), generation);
        }
        inFlight->store(false);
      });
    };
    // Errors are logged only while this stream is still the current input; errors from replaced
    // streams are ignored.
    callbacks.onError = [weak, queue, generation](std::string message) {
      if (auto executor = queue.lock()) {
        executor->post([weak, generation, message = std::move(message)] {
          auto self = weak.lock();
          if (self && self->input_ && self->input_->generation == generation) {
            log(LogLevel::error, LogCategory::capture, "camera stream failed", false,
                {{"reason", message}, {"unique_id", self->input_->uniqueID}});
          }
        });
      }
    };
    // The new stream begins with no frame counted as in flight.
    inFlight->store(false);
    auto opened = backend_->openStream(chosen->uniqueID, request, std::move(callbacks));
    if (!opened.ok()) {
      if (delegate) {
        delegate->cameraDidFail("Could not create device input: " + opened.error());
      }
      return false;
    }
    // When not running, the stream stays unstarted until beginRunning starts it.
    input_ = Input{chosen->uniqueID, request, std::move(opened).value(), generation};
    if (running_) {
      input_->stream->start();
    }
  }
  openedCameraUniqueID_ = chosen->uniqueID;
  // A newly opened or kept stream clears the failure mark, so later device changes keep this
  // stream instead of reopening it.
  frameCheckFailed_ = false;
  if (delegate) {
    delegate->cameraDidOpen(chosen->uniqueID, selectedCameraUniqueID_);
  }
  return true;
}

// If no frame has passed the throttle within two seconds, sets frameCheckFailed_, which makes the
// next configureSession or device change reopen the stream, and tells the delegate.
void CameraCaptureService::scheduleStartupFrameCheck() {
  startupFrameCheck_.cancel();
  std::weak_ptr<CameraCaptureService> weak = weak_from_this();
  startupFrameCheck_ = queue_->postAfter(kStartupFrameCheckDelay, [weak] {
    auto self = weak.lock();
    if (!self || self->didEmitAnyFrame_) {
      return;
    }
    self->frameCheckFailed_ = true;
    if (auto delegate = self->delegate()) {
      delegate->cameraDidFail("Camera started but no frames were received");
    }
  });
}

// While running, the service only re-announces the open camera when the same camera would be
// chosen and its stream is healthy and has not failed the frame check. Any other case reconfigures
// it and re-arms the startup check. While not running, it starts only if capture is wanted and
// authorized.
void CameraCaptureService::handleDeviceChange() {
  VORLANE_ASSERT_ON(*queue_);
  if (running_) {
    const std::optional<CameraDevice> chosen = chooseCamera(
        discoverVideoDevices(*backend_), selectedCameraUniqueID_, openedCameraUniqueID_);
    if (chosen && openedCameraUniqueID_ && chosen->uniqueID == *openedCameraUniqueID_ &&
        inputIsHealthy() && !frameCheckFailed_) {
      if (auto delegate = this->delegate()) {
        delegate->cameraDidOpen(chosen->uniqueID, selectedCameraUniqueID_);
      }
      return;
    }
    didEmitAnyFrame_ = false;
    if (configureSession()) {
      scheduleStartupFrameCheck();
    }
    return;
  }
  if (captureWanted_ && authorizationStatus() == CameraAuthorizationStatus::authorized) {
    beginRunning();
  }
}

// The stream is stopped but the input is kept, so a later start can reuse it through
// configureSession's keep test. Clearing captureWanted_ stops a pending permission answer or
// device change from starting the camera.
void CameraCaptureService::stopOnQueue() {
  VORLANE_ASSERT_ON(*queue_);
  captureWanted_ = false;
  startupFrameCheck_.cancel();
  startupFrameCheck_ = ScheduledTask();
  statsTimer_.stop();
  if (running_) {
    running_ = false;
    if (input_) {
      input_->stream->stop();
    }
    log(LogLevel::notice, LogCategory::capture, "capture stopped", false,
        {{"frames_emitted", formatUInt(emittedFrameCount_)},
         {"frames_dropped", formatUInt(droppedFrameCount_)}});
  }
}

// --- frame path ---------------------------------------------------------------------------------

void CameraCaptureService::receiveFrame(std::shared_ptr<PixelBuffer> frame, uint64_t generation) {
  VORLANE_ASSERT_ON(*queue_);
  if (!frame || !running_ || !input_ || input_->generation != generation) {
    return;  // from a stream that has been replaced or stopped since
  }
  processFrame(frame);
}

// Throttle by frame time. Example: last kept at 1 000 000 000 ns; a frame at 1 020 000 000 ns is
// 20 ms later and is dropped; one at 1 033 000 000 ns is kept. A difference of zero or less is not
// throttled.
void CameraCaptureService::processFrame(const std::shared_ptr<PixelBuffer>& frame) {
  const uint64_t arrival = nowNs();
  const std::optional<uint64_t> presentation = frame->presentationNs;
  const auto t = static_cast<int64_t>(presentation.value_or(arrival));

  const int64_t sinceLast = t - lastSentNs_;
  if (sinceLast > 0 && sinceLast < kThrottleNanos) {
    ++droppedFrameCount_;
    return;
  }
  lastSentNs_ = t;
  didEmitAnyFrame_ = true;
  frameCheckFailed_ = false;
  if (presentation) {
    // Camera-side latency is recorded only for frames with a presentation time, and is summarised
    // by flushStats.
    deliveredAgesMs_.push_back(ageMs(arrival, *presentation));
  }
  // Previews see every frame that passes the throttle, before the face check and encoding, whether
  // or not encoding succeeds.
  deliverPreview(frame);

  if (checksFacing_) {
    // A frame time earlier than the last check (another clock) makes the check due at once
    // instead of silencing it until the clock catches up.
    const int64_t sinceCheck = t - lastFaceCheckNs_;
    if (sinceCheck >= kFaceCheckNanos || sinceCheck < 0) {
      lastFaceCheckNs_ = t;
      updateFaceReadiness(frame);
    }
  }

  // With no H.264 bitrate set, the frame is JPEG-encoded synchronously here and counted as emitted
  // or dropped right away.
  if (!h264Kbps_) {
    std::optional<Bytes> jpeg = encodeJPEG(frame);
    if (!jpeg) {
      ++droppedFrameCount_;
      return;
    }
    ++emittedFrameCount_;
    emittedJPEGBytes_ += jpeg->size();
    if (presentation) {
      encodedAgesMs_.push_back(ageMs(nowNs(), *presentation));
    }
    auto shared = std::make_shared<const Bytes>(std::move(*jpeg));
    if (auto delegate = this->delegate()) {
      delegate->cameraDidCaptureJPEG(shared, outputHeight_);
    }
    return;
  }
  // In H.264 mode, emitted counts frames the encoder accepted. Bytes and latency arrive later
  // through the encoder's output callback.
  if (encodeH264(frame, presentation)) {
    ++emittedFrameCount_;
  } else {
    ++droppedFrameCount_;
  }
}

// Each observer has its own minimum interval. Example: interval 100 ms, last frame at 1.00 s; a
// frame at 1.05 s is skipped and one at 1.10 s is delivered. A time earlier than the last one is
// always due. Due observers are collected under the lock and called after it is released.
void CameraCaptureService::deliverPreview(const std::shared_ptr<PixelBuffer>& frame) {
  const uint64_t t = frame->presentationNs.value_or(nowNs());
  std::vector<PreviewObserver> due;
  {
    std::lock_guard lock(previewMutex_);
    for (auto& [token, entry] : previewObservers_) {
      const bool isDue =
          !entry.lastFrameNs || t < *entry.lastFrameNs ||
          Duration(static_cast<int64_t>(t - *entry.lastFrameNs)) >= entry.minimumInterval;
      if (isDue) {
        entry.lastFrameNs = t;
        due.push_back(entry.observer);
      }
    }
  }
  for (auto& observer : due) {
    observer(frame);
  }
}

// The pool is created on first use at the output size, and is reset by applyOutputSettingsOnQueue
// when the size changes. The frame is scaled with aspect fill and keeps its presentation time.
// Returns nullptr if scaling fails.
std::shared_ptr<PixelBuffer> CameraCaptureService::scaledPixelBuffer(
    const std::shared_ptr<PixelBuffer>& frame) {
  if (!scaledBufferPool_) {
    scaledBufferPool_ = PixelBufferPool::create(outputWidth_, outputHeight_);
    ++scaledBufferPoolsCreated_;
  }
  std::shared_ptr<PixelBuffer> scaled = scaledBufferPool_->acquire();
  if (!scaleAspectFill(*frame, *scaled)) {
    return nullptr;
  }
  scaled->presentationNs = frame->presentationNs;
  return scaled;
}

// Frames already at output size are encoded without scaling. Quality 0.85 becomes 85, clamped to
// 1…100.
std::optional<Bytes> CameraCaptureService::encodeJPEG(const std::shared_ptr<PixelBuffer>& frame) {
  std::shared_ptr<PixelBuffer> picture = frame;
  if (frame->width() != outputWidth_ || frame->height() != outputHeight_) {
    picture = scaledPixelBuffer(frame);
    if (!picture) {
      return std::nullopt;
    }
  }
  Bytes jpeg;
  const int quality = std::clamp(static_cast<int>(std::lround(jpegQuality_ * 100)), 1, 100);
  if (!jpegEncoder_.encode(*picture, quality, jpeg).ok()) {
    return std::nullopt;
  }
  return jpeg;
}

// The encoder is created lazily on the first frame, using the current size and bitrate.
bool CameraCaptureService::encodeH264(const std::shared_ptr<PixelBuffer>& frame,
                                      std::optional<uint64_t> presentationNs) {
  std::shared_ptr<PixelBuffer> picture = frame;
  if (frame->width() != outputWidth_ || frame->height() != outputHeight_) {
    picture = scaledPixelBuffer(frame);
    if (!picture) {
      return false;
    }
  }
  if (!h264Encoder_) {
    std::weak_ptr<CameraCaptureService> weak = weak_from_this();
    h264Encoder_ = makeH264Encoder_(outputWidth_, outputHeight_, *h264Kbps_,
                                    [weak](const SharedBytes& accessUnit, bool isKeyFrame,
                                           std::optional<uint64_t> presentation) {
                                      auto self = weak.lock();
                                      if (!self || !accessUnit) {
                                        return;
                                      }
                                      std::optional<double> age;
                                      if (presentation) {
                                        age = ageMs(self->nowNs(), *presentation);
                                      }
                                      const size_t size = accessUnit->size();
                                      auto count = [size, age](CameraCaptureService& service) {
                                        service.emittedJPEGBytes_ += size;
                                        if (age) {
                                          service.encodedAgesMs_.push_back(*age);
                                        }
                                      };
                                      if (self->queue_->isCurrent()) {
                                        count(*self);
                                      } else {
                                        self->onQueue(count);
                                      }
                                      if (auto delegate = self->delegate()) {
                                        delegate->cameraDidEncodeH264(accessUnit, isKeyFrame);
                                      }
                                    });
    if (!h264Encoder_) {
      return false;
    }
    ++h264EncodersCreated_;
    log(LogLevel::info, LogCategory::capture, "H.264 encoder started", false,
        {{"width", formatInt(outputWidth_)},
         {"height", formatInt(outputHeight_)},
         {"kbps", formatInt(*h264Kbps_)}});
  }
  // Frames without a presentation time are stamped with the queue clock's uptime.
  if (h264Encoder_->encode(*picture, presentationNs ? presentationNs : nowNs())) {
    return true;
  }
  // After a failed encode the encoder is discarded, so the next frame builds a new one.
  dropH264Encoder();
  return false;
}

void CameraCaptureService::dropH264Encoder() {
  if (h264Encoder_) {
    // Move it out first: invalidating delivers pending output, which may call back in here.
    std::unique_ptr<CaptureH264Encoder> encoder = std::move(h264Encoder_);
    encoder->invalidate();
  }
}

// The encoder and scaling pool are kept only when bitrate, width and height are all unchanged. The
// camera is reconfigured only when the capture request changes, and only when authorized. Example:
// height 720 to 1080 switches from 1280x720 to 1920x1080, while 720 to 900 keeps the stream.
void CameraCaptureService::applyOutputSettingsOnQueue(int width, int height, int jpegQualityPercent,
                                                      std::optional<int> h264Kbps) {
  VORLANE_ASSERT_ON(*queue_);
  width = std::max(width, kMinOutputWidth);
  height = std::max(height, kMinOutputHeight);
  const bool keepsCoding =
      h264Kbps == h264Kbps_ && width == outputWidth_ && height == outputHeight_;
  if (!keepsCoding) {
    dropH264Encoder();
    scaledBufferPool_.reset();
  }
  const int previousHeight = outputHeight_;
  h264Kbps_ = h264Kbps;
  outputWidth_ = width;
  outputHeight_ = height;
  jpegQuality_ = clampedQuality(jpegQualityPercent);
  if (captureRequestForOutputHeight(previousHeight) != captureRequestForOutputHeight(height) &&
      authorizationStatus() == CameraAuthorizationStatus::authorized) {
    configureSession();
  }
}

// Repeats every kStatsInterval on the queue. The weak capture keeps a running timer from holding
// the service alive.
void CameraCaptureService::startStatsTimer() {
  std::weak_ptr<CameraCaptureService> weak = weak_from_this();
  statsTimer_.start(
      *queue_, kStatsInterval,
      [weak] {
        if (auto self = weak.lock()) {
          self->flushStats();
        }
      },
      kStatsInterval);
}

// Logs per-interval deltas of the counters. Example: 30 frames and 600 000 bytes over 1.0 s give
// fps 30.0 and an average of 20 000 bytes. An interval with nothing emitted or dropped logs
// nothing but still moves the start time forward.
void CameraCaptureService::flushStats() {
  VORLANE_ASSERT_ON(*queue_);
  const MonotonicTime now = queue_->clock().now();
  if (!lastStatsFlush_) {
    lastStatsFlush_ = now;
    return;
  }
  const uint64_t emitted = emittedFrameCount_ - lastEmittedFrameCount_;
  const uint64_t dropped = droppedFrameCount_ - lastDroppedFrameCount_;
  const uint64_t bytes = emittedJPEGBytes_ - lastEmittedJPEGBytes_;
  lastEmittedFrameCount_ = emittedFrameCount_;
  lastDroppedFrameCount_ = droppedFrameCount_;
  lastEmittedJPEGBytes_ = emittedJPEGBytes_;
  if (emitted == 0 && dropped == 0) {
    lastStatsFlush_ = now;
    return;
  }
  const uint64_t averageBytes = emitted > 0 ? bytes / emitted : 0;
  // Elapsed time is floored at 1 ms so the division cannot be by zero.
  const double elapsed =
      std::max(std::chrono::duration<double>(now - *lastStatsFlush_).count(), 0.001);
  const double fps = static_cast<double>(emitted) / elapsed;
  log(LogLevel::info, LogCategory::capture, "capture stats", false,
      {{"fps", formatFixed(fps, 1)},
       {"dropped", formatUInt(dropped)},
       {"avg_jpeg_bytes", formatUInt(averageBytes)},
       {"format", h264Kbps_ ? "h264" : "jpeg"},
       {"camera_ms", latencySummary(deliveredAgesMs_)},
       {"encoded_ms", latencySummary(encodedAgesMs_)}});
  deliveredAgesMs_.clear();
  encodedAgesMs_.clear();
  lastStatsFlush_ = now;
}

// --- face check ---------------------------------------------------------------------------------

void CameraCaptureService::dropReadyFrames() {
  readyFrame_.reset();
  frameBeforeReady_.reset();
}

// readyFrame_ holds the latest passing frame, and frameBeforeReady_ holds the one before it while
// passes run in a row. Example: checks pass on F1, F2 and F3, then fail, so F2 becomes the photo
// frame; it expires once 500 ms of queue-clock time have passed since its check. The delegate
// hears only about changes.
void CameraCaptureService::updateFaceReadiness(const std::shared_ptr<PixelBuffer>& frame) {
  VORLANE_ASSERT_ON(*queue_);
  const MonotonicTime now = queue_->clock().now();
  const FaceReadiness result = evaluateFace_(*frame, outputWidth_, outputHeight_);
  if (!result.ready()) {
    // One failing check after passing ones moves the photo back to the check before.
    if (lastCheckReady_ && frameBeforeReady_) {
      readyFrame_ = frameBeforeReady_;
    }
    lastCheckReady_ = false;
    if (readyFrame_ && now - readyFrame_->checkedAt >= kReadyFrameLifetime) {
      readyFrame_.reset();
    }
  } else {
    if (lastCheckReady_) {
      frameBeforeReady_ = readyFrame_;
    }
    readyFrame_ =
        ReadyFrame{frame, now, result.yaw, result.pitch, result.roll, result.box, result.lipGap};
    lastCheckReady_ = true;
  }
  const bool ready = readyFrame_.has_value();
  if (ready != faceReady_) {
    faceReady_ = ready;
    if (auto delegate = this->delegate()) {
      delegate->faceReadinessDidChange(ready);
    }
  }
}

// Encodes one frame through a throwaway encoder that is separate from the live one, so the running
// stream is untouched. Only key-frame output is kept. invalidate is called before reading, and the
// mutex covers output that arrives on another thread. Returns null if there is no encoder or no
// key frame.
SharedBytes CameraCaptureService::faceReferenceH264(const std::shared_ptr<PixelBuffer>& frame,
                                                    int kbps) {
  std::shared_ptr<PixelBuffer> picture = frame;
  if (frame->width() != outputWidth_ || frame->height() != outputHeight_) {
    picture = scaledPixelBuffer(frame);
    if (!picture) {
      return nullptr;
    }
  }
  struct Kept {
    std::mutex mutex;
    SharedBytes accessUnit;
  };
  auto kept = std::make_shared<Kept>();
  std::unique_ptr<CaptureH264Encoder> encoder = makeH264Encoder_(
      outputWidth_, outputHeight_, kbps,
      [kept](const SharedBytes& accessUnit, bool isKeyFrame, std::optional<uint64_t>) {
        if (isKeyFrame) {
          std::lock_guard lock(kept->mutex);
          kept->accessUnit = accessUnit;
        }
      });
  if (encoder) {
    encoder->encode(*picture, nowNs());
    encoder->invalidate();
    encoder.reset();
  }
  std::lock_guard lock(kept->mutex);
  return kept->accessUnit;
}

// A ready frame younger than 500 ms is encoded in the current output mode and handed to the
// delegate. Otherwise readiness is cleared and the delegate is told "not ready", even if it
// already was.
void CameraCaptureService::captureFacePhotoOnQueue() {
  VORLANE_ASSERT_ON(*queue_);
  const MonotonicTime now = queue_->clock().now();
  auto delegate = this->delegate();
  if (readyFrame_ && now - readyFrame_->checkedAt < kReadyFrameLifetime) {
    // A copy is taken so the photo uses this frame and its angles even if the held frame changes
    // later.
    const ReadyFrame ready = *readyFrame_;
    std::optional<FaceReference> reference;
    if (!h264Kbps_) {
      if (std::optional<Bytes> jpeg = encodeJPEG(ready.buffer)) {
        reference = FaceReference::jpeg(std::make_shared<const Bytes>(std::move(*jpeg)));
      }
    } else if (SharedBytes accessUnit = faceReferenceH264(ready.buffer, *h264Kbps_)) {
      reference = FaceReference::h264(std::move(accessUnit));
    }
    if (!reference) {
      log(LogLevel::error, LogCategory::capture, "face photo could not be encoded");
      return;
    }
    log(LogLevel::info, LogCategory::capture, "face photo taken", false,
        {{"yaw", formatFixed(ready.yaw, 1)},
         {"pitch", formatFixed(ready.pitch, 1)},
         {"roll", formatFixed(ready.roll, 1)},
         {"camera_box", formatBox(ready.box)},
         {"lip_gap", formatFixed(ready.lipGap, 3)},
         {"format", h264Kbps_ ? "h264" : "jpeg"}});
    if (delegate) {
      delegate->didCaptureFaceReference(*reference);
    }
    return;
  }
  log(LogLevel::notice, LogCategory::capture, "no face ready for the photo");
  readyFrame_.reset();
  faceReady_ = false;
  if (delegate) {
    delegate->faceReadinessDidChange(false);
  }
}

}  // namespace vorlane
