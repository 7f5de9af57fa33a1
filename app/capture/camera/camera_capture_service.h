#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/camera/camera_types.h"
#include "app/capture/camera/face_readiness.h"
#include "app/core/config/camera_device_option.h"
#include "platform/base/bytes.h"
#include "platform/camera/camera_backend.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/repeating_timer.h"
#include "platform/media/jpeg_codec.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

// Everything the capture service learns. Calls come on the capture queue, except
// cameraDidEncodeH264, which comes from wherever the H.264 encoder delivers; implementations do
// their own hopping.
class CameraCaptureServiceDelegate {
 public:
  virtual ~CameraCaptureServiceDelegate() = default;
  virtual void cameraAuthorizationDidChange(CameraAuthorizationStatus status) = 0;
  virtual void cameraDidOpen(const std::string& uniqueID,
                             const std::optional<std::string>& selectedUniqueID) = 0;
  virtual void camerasDidChange() = 0;
  virtual void cameraDidEncodeH264(const SharedBytes& accessUnit, bool isKeyFrame) = 0;
  virtual void cameraDidCaptureJPEG(const SharedBytes& jpeg, int height) = 0;
  virtual void faceReadinessDidChange(bool ready) = 0;
  virtual void didCaptureFaceReference(const FaceReference& reference) = 0;
  virtual void cameraDidFail(const std::string& message) = 0;
};

// The H.264 encoder as the capture service uses it (H264FrameEncoder behind it; tests put a fake
// in its place).
class CaptureH264Encoder {
 public:
  // An Annex B access unit, its key-frame flag and the presentation time of its picture.
  using Output = std::function<void(const SharedBytes& accessUnit, bool isKeyFrame,
                                    std::optional<uint64_t> presentationNs)>;
  using Factory = std::function<std::unique_ptr<CaptureH264Encoder>(int width, int height,
                                                                    int bitrateKbps, Output)>;

  virtual ~CaptureH264Encoder() = default;
  virtual bool encode(const PixelBuffer& picture, std::optional<uint64_t> presentationNs) = 0;
  virtual void requestKeyFrame() = 0;
  // Completes pending frames and ends the session.
  virtual void invalidate() = 0;

  static Factory defaultFactory();
};

// The face readiness test of one frame (the dlib-based one unless a test replaces it).
using FaceReadinessEvaluator =
    std::function<FaceReadiness(const PixelBuffer& frame, int outputWidth, int outputHeight)>;

// Owns the real camera: asks for access, finds and chooses the camera, runs one stream from it,
// follows cameras being plugged in and out, checks that a started camera delivers, turns each
// frame into a JPEG or H.264 access unit of the output size, runs the face readiness check while
// asked to, and reports everything to its one delegate.
//
// The instance operations only schedule their work on the capture queue and return at once, so
// they take effect in call order. Everything mutable is confined to that queue.
class CameraCaptureService : public std::enable_shared_from_this<CameraCaptureService> {
 public:
  static constexpr const char* kQueueLabel = "com.vorlane.runtime.capture";
  static constexpr double kTargetFramesPerSecond = 30;

  struct Dependencies {
    // Default: PipeWireCameraBackend::shared().
    std::shared_ptr<CameraBackend> backend;
    // Default: a SerialQueue labelled kQueueLabel.
    std::shared_ptr<Executor> queue;
    // Default: CaptureH264Encoder::defaultFactory().
    CaptureH264Encoder::Factory makeH264Encoder;
    // Default: evaluateFaceReadiness with a FaceAnalyzer made on first use.
    FaceReadinessEvaluator evaluateFace;
  };

  // Nothing is started. `jpegQualityPercent` is clamped to 1-100.
  static std::shared_ptr<CameraCaptureService> create(
      std::optional<std::string> selectedCameraUniqueID, int outputWidth, int outputHeight,
      int jpegQualityPercent, Dependencies dependencies = {});
  ~CameraCaptureService();

  CameraCaptureService(const CameraCaptureService&) = delete;
  CameraCaptureService& operator=(const CameraCaptureService&) = delete;

  // Held weakly; may be set from any thread.
  void setDelegate(std::weak_ptr<CameraCaptureServiceDelegate> delegate);

  void start();
  void stop();
  void selectCamera(std::optional<std::string> uniqueID);
  void applyOutputSettings(int width, int height, int jpegQualityPercent,
                           std::optional<int> h264Kbps);
  void requestKeyFrame();
  void setChecksFacing(bool checksFacing);
  void captureFacePhoto();

  // Windows that show the camera (the facing guide's preview) receive its pictures here, at most
  // one per `minimumInterval` of frame time, on the capture queue: the camera's whole picture,
  // shared and read-only (show it aspect-filled in a view of the output's aspect ratio so that the
  // guide oval lines up). Thread-safe; returns a token for removePreviewObserver().
  using PreviewObserver = std::function<void(std::shared_ptr<const PixelBuffer> frame)>;
  uint64_t addPreviewObserver(PreviewObserver observer,
                              Duration minimumInterval = std::chrono::milliseconds(66));
  void removePreviewObserver(uint64_t token);

  // The cameras offered: every video source except the application's own virtual camera, sorted
  // by display name, then unique ID. Callable from any thread.
  static std::vector<CameraDevice> discoverVideoDevices();
  static std::vector<CameraDevice> discoverVideoDevices(CameraBackend& backend);
  // The same as options for the camera menu; logs "discovered cameras".
  static std::vector<CameraDeviceOption> availableCameras();
  static std::vector<CameraDeviceOption> availableCameras(CameraBackend& backend);
  // Linux has no camera privacy pane to open: nothing.
  static std::optional<std::string> cameraPrivacySettingsURL();

  const std::shared_ptr<Executor>& queue() const { return queue_; }

  // --- for tests, on the capture queue ---
  struct Snapshot {
    int outputWidth = 0;
    int outputHeight = 0;
    double jpegQuality = 0;
    std::optional<int> h264Kbps;
    std::optional<std::string> selectedCameraUniqueID;
    std::optional<std::string> openedCameraUniqueID;
    bool captureWanted = false;
    bool running = false;
    bool frameCheckFailed = false;
    bool checksFacing = false;
    bool faceReady = false;
    bool holdsReadyFrame = false;
    bool holdsFrameBeforeReady = false;
    bool hasH264Encoder = false;
    bool hasScaledBufferPool = false;
    uint64_t emittedFrameCount = 0;
    uint64_t droppedFrameCount = 0;
    uint64_t emittedJPEGBytes = 0;
    uint64_t h264EncodersCreated = 0;
    uint64_t scaledBufferPoolsCreated = 0;
  };
  Snapshot snapshot() const;

 private:
  struct ReadyFrame {
    std::shared_ptr<PixelBuffer> buffer;
    MonotonicTime checkedAt;
    double yaw = 0;
    double pitch = 0;
    double roll = 0;
    NormalizedRect box;
    double lipGap = 0;
  };
  struct Input {
    std::string uniqueID;
    CameraStreamRequest request;
    std::unique_ptr<CameraStream> stream;
    uint64_t generation = 0;
  };
  struct PreviewEntry {
    PreviewObserver observer;
    Duration minimumInterval;
    std::optional<uint64_t> lastFrameNs;
  };

  CameraCaptureService(std::optional<std::string> selectedCameraUniqueID, int outputWidth,
                       int outputHeight, int jpegQualityPercent, Dependencies dependencies);

  std::shared_ptr<CameraCaptureServiceDelegate> delegate() const;
  template <class F>
  void onQueue(F&& work);

  // Camera (on the queue).
  void startOnQueue();
  void stopOnQueue();
  void beginRunning();
  bool configureSession();
  void handleDeviceChange();
  void scheduleStartupFrameCheck();
  void handlePermissionAnswer(bool granted);
  CameraAuthorizationStatus authorizationStatus() const;
  bool inputIsHealthy() const;
  void removeInput();
  void registerDeviceObserver();

  // Frame path (on the queue).
  void receiveFrame(std::shared_ptr<PixelBuffer> frame, uint64_t generation);
  void processFrame(const std::shared_ptr<PixelBuffer>& frame);
  void deliverPreview(const std::shared_ptr<PixelBuffer>& frame);
  std::optional<Bytes> encodeJPEG(const std::shared_ptr<PixelBuffer>& frame);
  std::shared_ptr<PixelBuffer> scaledPixelBuffer(const std::shared_ptr<PixelBuffer>& frame);
  bool encodeH264(const std::shared_ptr<PixelBuffer>& frame,
                  std::optional<uint64_t> presentationNs);
  void dropH264Encoder();
  void applyOutputSettingsOnQueue(int width, int height, int jpegQualityPercent,
                                  std::optional<int> h264Kbps);
  void startStatsTimer();
  void flushStats();

  // Face check (on the queue).
  void updateFaceReadiness(const std::shared_ptr<PixelBuffer>& frame);
  void captureFacePhotoOnQueue();
  SharedBytes faceReferenceH264(const std::shared_ptr<PixelBuffer>& frame, int kbps);
  void dropReadyFrames();

  uint64_t nowNs() const;

  // Fixed at creation.
  std::shared_ptr<CameraBackend> backend_;
  std::shared_ptr<Executor> queue_;
  CaptureH264Encoder::Factory makeH264Encoder_;
  FaceReadinessEvaluator evaluateFace_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<CameraCaptureServiceDelegate> delegate_;

  mutable std::mutex previewMutex_;
  std::map<uint64_t, PreviewEntry> previewObservers_;
  uint64_t nextPreviewToken_ = 1;

  // A frame is on its way to the queue; later frames are discarded until it has been handled.
  std::shared_ptr<std::atomic<bool>> frameInFlight_ = std::make_shared<std::atomic<bool>>(false);

  // Everything below belongs to the queue.
  std::optional<std::string> selectedCameraUniqueID_;
  std::optional<std::string> openedCameraUniqueID_;
  bool captureWanted_ = false;
  bool running_ = false;
  bool frameCheckFailed_ = false;
  std::optional<uint64_t> deviceObserverToken_;
  std::optional<Input> input_;
  uint64_t inputGeneration_ = 0;
  int outputWidth_;
  int outputHeight_;
  double jpegQuality_;
  std::optional<int> h264Kbps_;
  std::unique_ptr<CaptureH264Encoder> h264Encoder_;
  std::shared_ptr<PixelBufferPool> scaledBufferPool_;
  JpegEncoder jpegEncoder_;
  // Presentation times (CLOCK_MONOTONIC nanoseconds) of the last accepted frame and face check.
  int64_t lastSentNs_ = 0;
  bool checksFacing_ = false;
  int64_t lastFaceCheckNs_ = 0;
  bool faceReady_ = false;
  std::optional<ReadyFrame> readyFrame_;
  std::optional<ReadyFrame> frameBeforeReady_;
  bool lastCheckReady_ = false;
  bool didEmitAnyFrame_ = false;
  ScheduledTask startupFrameCheck_;
  uint64_t emittedFrameCount_ = 0;
  uint64_t droppedFrameCount_ = 0;
  uint64_t emittedJPEGBytes_ = 0;
  std::vector<double> deliveredAgesMs_;
  std::vector<double> encodedAgesMs_;
  std::optional<MonotonicTime> lastStatsFlush_;
  RepeatingTimer statsTimer_;
  uint64_t lastEmittedFrameCount_ = 0;
  uint64_t lastDroppedFrameCount_ = 0;
  uint64_t lastEmittedJPEGBytes_ = 0;
  uint64_t h264EncodersCreated_ = 0;
  uint64_t scaledBufferPoolsCreated_ = 0;
};

// The camera the service opens: the selected one when connected, else the one already open when
// still connected, else the first; nothing for an empty list.
std::optional<CameraDevice> chooseCamera(const std::vector<CameraDevice>& devices,
                                         const std::optional<std::string>& selectedUniqueID,
                                         const std::optional<std::string>& openedUniqueID);

// The mode asked of the camera for an output height: 1920 × 1080 for 1080 lines or more, else
// 1280 × 720, at 30 frames per second.
CameraStreamRequest captureRequestForOutputHeight(int outputHeight);

}  // namespace vorlane
