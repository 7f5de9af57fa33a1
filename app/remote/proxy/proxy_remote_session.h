#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/capture/frames/face_reference.h"
#include "app/core/logging/log_types.h"
#include "app/remote/proxy/proxy_frame_timings.h"
#include "app/remote/transport/modal_websocket_transport.h"
#include "app/remote/wire/close_codes.h"
#include "app/remote/wire/modal_video_summary.h"
#include "app/remote/wire/remote_session.h"
#include "app/remote/wire/server_messages.h"
#include "platform/base/bytes.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/repeating_timer.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

class H264FrameDecoder;
struct H264Frame;
class ProxyRemoteSession;

// The owner of a Proxy session (the Proxy connection manager). Every call arrives on the
// session's callback queue with the session first; the owner ignores calls from a session that
// is no longer its current one.
class ProxyRemoteSessionDelegate {
 public:
  virtual ~ProxyRemoteSessionDelegate() = default;

  // Always true: the socket opened, "init_ok" chose a video, or "select_video_ok" arrived.
  virtual void proxySessionDidChangeConnected(ProxyRemoteSession& session, bool connected) = 0;
  // "init_ok": the server's whole list and the video the session chose (none for an empty list).
  virtual void proxySessionDidReceiveVideos(ProxyRemoteSession& session,
                                            const std::vector<ModalVideoSummary>& videos,
                                            std::optional<int64_t> selectedVideoID) = 0;
  // "select_video_ok".
  virtual void proxySessionDidSelectVideo(ProxyRemoteSession& session, int64_t videoID) = 0;
  // "init_ok" listed no video; the session waits for a selectVideo().
  virtual void proxySessionHasNoVideos(ProxyRemoteSession& session) = 0;
  virtual void proxySessionPipelineReady(ProxyRemoteSession& session) = 0;
  virtual void proxySessionVideoLoading(ProxyRemoteSession& session, int64_t videoID) = 0;
  // The camera's H.264 encoder must produce a key frame.
  virtual void proxySessionNeedsKeyFrame(ProxyRemoteSession& session) = 0;
  // A binary send completed without error.
  virtual void proxySessionDidSendFrameBytes(ProxyRemoteSession& session, size_t byteCount) = 0;
  // A rendered JPEG frame, without its "JPG1" header.
  virtual void proxySessionDidReceiveJPEGFrame(ProxyRemoteSession& session,
                                               const SharedBytes& jpeg) = 0;
  // A decoded H.264 frame, stamped with its arrival time and guard state; `byteCount` is the
  // size of its access unit as received.
  virtual void proxySessionDidReceiveDecodedFrame(ProxyRemoteSession& session,
                                                  const std::shared_ptr<PixelBuffer>& frame,
                                                  size_t byteCount) = 0;
  // The session failed; the class tells the owner how to recover. The session keeps its state;
  // the owner tears it down.
  virtual void proxySessionDidFail(ProxyRemoteSession& session, const std::string& message,
                                   ProxyFailureClass failureClass) = 0;
};

// The client-side face landmarker as a Proxy session uses it (ClientMediaPipe in the
// application). Called only on the face-landmark queue.
class ProxyFaceLandmarker {
 public:
  virtual ~ProxyFaceLandmarker() = default;
  // The "MPB1" payload of a camera JPEG, or none when extraction failed.
  virtual std::optional<Bytes> landmarkPayload(std::span<const uint8_t> jpeg) = 0;
};

// Loads the landmarker on the face-landmark queue; null when it is unavailable.
using ProxyFaceLandmarkerLoader = std::function<std::shared_ptr<ProxyFaceLandmarker>()>;

// The client side of one Proxy-mode connection to the render server: the "init" handshake, the
// choice of the proxy video, the upload of the face reference and of camera frames (JPEG, "MPB1"
// face payloads or H.264), the receipt and decoding of rendered frames, frame-echo timing, a
// heartbeat watchdog and the 5-second stream statistics. One session serves one connection
// attempt: created, started once, stopped for good; it never reconnects.
//
// Everything runs on the callback queue (the engine's queue), which is also the transport's
// callback queue. The hop operations may be called from any thread and return at once; the
// on-queue ones check that they run there.
class ProxyRemoteSession final : public RemoteSession,
                                 public ModalWebSocketTransportDelegate,
                                 public std::enable_shared_from_this<ProxyRemoteSession> {
 public:
  enum class State {
    connecting,       // the socket is not open yet
    initializing,     // open, "init" sent, waiting for "init_ok"
    selectingVideo,   // "select_video" sent, waiting for "select_video_ok"
    waitingForVideo,  // the server listed no video to choose
    streaming,        // frames flow both ways
    stopped,
  };

  struct Settings {
    std::shared_ptr<ModalWebSocketTransporting> transport;
    std::shared_ptr<Executor> callbackQueue;
    // The requested proxy video; none chooses the server's first one.
    std::optional<int64_t> selectedVideoID;
    // The quality byte of "JPG1" headers.
    uint8_t frameQuality = 0;
    // The "host" of every log entry: the URL's host, or the whole URL text without one.
    std::string webSocketHost;
    // Seconds: the heartbeat period and threshold.
    double pingInterval = 30;
    // Seconds: the heartbeat threshold while a video is being selected.
    double connectTimeout = 300;
    // The newest camera JPEG when streaming is already requested; it waits for upload.
    SharedBytes latestCameraJPEG;
    // Face landmarks are wanted by the configuration.
    bool clientMediaPipeEnabled = false;
    // The server must confirm H.264 in "init_ok".
    bool expectsH264 = false;
    // The old Proxy engine is in use.
    bool isOldProxy = false;
    // Camera frames go up as "H264" messages instead of "JPG1".
    bool uploadsH264 = false;
    // Sent ahead of the camera frames once the video is confirmed.
    std::optional<FaceReference> reference;

    // Where landmark extraction and the landmarker's loading run: the process-wide
    // "com.vorlane.proxy.mediapipe" queue when null.
    std::shared_ptr<Executor> landmarkQueue;
    // ClientMediaPipe::shared() when null.
    ProxyFaceLandmarkerLoader loadLandmarker;
    // Where the H.264 decoder decodes: a worker queue of its own when null.
    std::shared_ptr<Executor> decoderWorker;
  };

  // Counters of the session's binary traffic; they only grow, except inFlightSendCount.
  struct Counters {
    uint64_t sentFrameCount = 0;
    uint64_t completedSendCount = 0;
    uint64_t failedSendCount = 0;
    uint64_t inFlightSendCount = 0;
    double sendCompletionTotalMs = 0;
    double sendCompletionMaxMs = 0;
    uint64_t receivedFrameCount = 0;

    bool operator==(const Counters&) const = default;
  };

  // The statistics period.
  static constexpr Duration kStatsInterval = std::chrono::seconds(5);
  // Unacknowledged H.264 sends beyond this drop frames and ask for a key frame.
  static constexpr uint64_t kMaxH264SendsInFlight = 6;
  // A frame mark goes ahead of every binary message whose number is a multiple of this.
  static constexpr uint64_t kFrameMarkEvery = 30;
  // Marks of the last this many binary messages are kept for their echoes.
  static constexpr uint64_t kFrameMarkWindow = 240;
  // Arrival gaps kept for one statistics window; a server that streams while the session is
  // not streaming (no statistics run then) cannot grow the list beyond this.
  static constexpr size_t kMaxArrivalGaps = 8192;

  // Makes the session and the transport's delegate. The transport and the queue are required.
  static std::shared_ptr<ProxyRemoteSession> create(Settings settings);
  ~ProxyRemoteSession() override;

  ProxyRemoteSession(const ProxyRemoteSession&) = delete;
  ProxyRemoteSession& operator=(const ProxyRemoteSession&) = delete;

  void setDelegate(std::weak_ptr<ProxyRemoteSessionDelegate> delegate);

  // RemoteSession. All hop onto the callback queue.
  RemoteMode mode() const override { return RemoteMode::pro; }
  // Opens the connection and starts the heartbeat and statistics timers.
  void start() override;
  // Ends the session for good: timers and decoder go, the socket closes with 1001.
  void stop() override;
  // The newest camera JPEG; replaces an unsent older one.
  void sendJPEG(SharedBytes jpeg) override;
  void setFrameQuality(uint8_t quality) override;

  // Hop: asks for another proxy video; only while waiting for a video or streaming.
  void selectVideo(int64_t videoID);
  // Hop: switches client face landmarks on or off for the following frames.
  void setClientMediaPipeEnabled(bool enabled);

  // On the queue: same as sendJPEG().
  void setLatestJPEG(SharedBytes jpeg);
  // On the queue: one encoded camera frame (an Annex B access unit).
  void sendH264(SharedBytes accessUnit, bool isKeyFrame);
  // On the queue: one raw text message (the demo control texts); nothing once stopped.
  void sendControlText(const std::string& text);

  // Reads, on the queue.
  State state() const;
  ProxyFrameTimings frameTimings() const;
  Counters counters() const;
  bool isStopped() const;
  const std::shared_ptr<ModalWebSocketTransporting>& transport() const { return transport_; }

  // ModalWebSocketTransportDelegate, on the queue.
  void transportDidOpen(ModalWebSocketTransporting& transport) override;
  void transportDidReceiveText(ModalWebSocketTransporting& transport,
                               const std::string& text) override;
  void transportDidReceiveData(ModalWebSocketTransporting& transport,
                               const SharedBytes& data) override;
  void transportDidClose(ModalWebSocketTransporting& transport, int code,
                         const std::optional<std::string>& reason) override;
  void transportDidFail(ModalWebSocketTransporting& transport,
                        const ModalTransportError& error) override;

 private:
  explicit ProxyRemoteSession(Settings settings);

  // Protocol.
  void startOnQueue();
  void stopOnQueue();
  void handleOpen();
  void noteServerActivity();
  void handleServerText(const std::string& text);
  void handleInitOK(const ModalInitOkResponse& message);
  void handleSelectVideoOK(const ModalSelectVideoOkResponse& message);
  void selectVideoOnQueue(int64_t videoID);
  void sendSelectVideo(int64_t videoID);
  void sendJSON(std::string text);
  void fail(const std::string& message, ProxyFailureClass failureClass);

  // Upload.
  void offerJPEG(SharedBytes jpeg);
  void sendNextFrame();
  void sendReferenceH264();
  void sendBinary(SharedBytes message);
  void markFrameIfNeeded();
  void handleSendCompletion(MonotonicTime sentAt, size_t byteCount,
                            const std::optional<ModalTransportError>& error);
  void preloadLandmarker();
  void extractLandmarks(SharedBytes jpeg);
  void finishLandmarks(const SharedBytes& jpeg, std::optional<Bytes> payload, double ms);
  void setClientMediaPipeEnabledOnQueue(bool enabled);

  // Receive.
  void handleServerBinary(const SharedBytes& data);
  void recordArrivalGap();
  void applyFrameEcho();
  void logGuardState(const DemoGuardState& guard);
  void decodeH264(const H264Frame& frame);
  void deliverDecodedFrame(const std::shared_ptr<PixelBuffer>& frame, size_t byteCount);

  // Liveness and statistics.
  void heartbeatTick();
  void statsTick();
  void handleClose(int code, const std::optional<std::string>& reason);
  void handleTransportFailure(const ModalTransportError& error);

  // Runs `work` on the queue while the session lives.
  void hop(std::function<void(ProxyRemoteSession&)> work);
  // Calls the delegate while it exists.
  template <class Call>
  void notify(Call&& call) {
    if (auto delegate = delegate_.lock()) {
      call(*delegate);
    }
  }
  MonotonicTime now() const;
  LogMetadata hostMetadata() const;

  std::weak_ptr<ProxyRemoteSessionDelegate> delegate_;
  const std::shared_ptr<ModalWebSocketTransporting> transport_;
  const std::shared_ptr<Executor> callbackQueue_;
  const std::optional<int64_t> selectedVideoID_;
  uint8_t frameQuality_;
  const std::string webSocketHost_;
  const double pingInterval_;
  const double connectTimeout_;
  State state_ = State::connecting;
  SharedBytes latestCameraJPEG_;
  bool hasUnsentFrame_ = false;
  bool sendsMediaPipe_ = false;
  bool clientMediaPipeEnabled_;
  const bool expectsH264_;
  const bool isOldProxy_;
  const bool uploadsH264_;
  std::shared_ptr<ProxyFaceLandmarker> mediaPipe_;
  bool marksFrames_ = false;
  // Monotonic send time of each frame mark still awaiting its echo, by mark id.
  std::map<uint64_t, MonotonicTime> frameMarkSentAt_;
  uint64_t lastEchoedMarkID_ = 0;
  std::optional<ModalFrameEcho> pendingFrameEcho_;
  ProxyFrameTimings frameTimings_;
  bool wasStopped_ = false;
  std::optional<MonotonicTime> connectStartedAt_;
  Counters counters_;
  RepeatingTimer statsTimer_;
  Counters lastStats_;
  RepeatingTimer heartbeatWatchdogTimer_;
  MonotonicTime lastServerActivityAt_;
  int64_t oneWayStallTicks_ = 0;
  bool oneWayStallWarned_ = false;
  std::shared_ptr<H264FrameDecoder> h264Decoder_;
  std::vector<double> arrivalGapsMs_;
  // Scratch for the statistics tick; keeps its capacity between windows.
  std::vector<double> sortedGapsMs_;
  uint64_t lastArrivalNs_ = 0;
  bool h264NeedsKeyFrame_ = true;
  const std::optional<FaceReference> reference_;
  bool referencePending_ = false;
  bool guardHolding_ = false;
  int64_t guardInfoFrames_ = 0;
  int64_t guardHoldFrames_ = 0;

  const std::shared_ptr<Executor> landmarkQueue_;
  const ProxyFaceLandmarkerLoader loadLandmarker_;
  const std::shared_ptr<Executor> decoderWorker_;
};

// "connecting", "initializing", ... for logs and test output.
const char* toString(ProxyRemoteSession::State state);

}  // namespace vorlane
