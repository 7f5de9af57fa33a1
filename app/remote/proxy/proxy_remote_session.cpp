/*
 * Runs the life of a Proxy session on its callback queue: creation, the public operations that hop
 * onto the queue, start and stop, transport events and the server's text messages. Public calls
 * post work through hop(), which holds the session weakly; stop() alone holds it strongly so its
 * teardown still runs. The handshake goes "init" → "init_ok" (handleInitOK picks a video) →
 * "select_video" → "select_video_ok" (handleSelectVideoOK enters streaming and starts the upload).
 * Each text or binary message refreshes lastServerActivityAt_ for the heartbeat watchdog. fail()
 * only informs the delegate; state and connection are left for the owner to end.
 */
#include "app/remote/proxy/proxy_remote_session.h"

#include <algorithm>
#include <cmath>

#include "app/capture/h264/h264_decoder.h"
#include "app/capture/landmarks/client_media_pipe.h"
#include "app/core/logging/log_center.h"
#include "app/remote/wire/client_messages.h"
#include "platform/base/fatal.h"
#include "platform/base/numbers.h"
#include "platform/dispatch/serial_queue.h"

namespace vorlane {

namespace {

// ClientMediaPipe behind the session's landmarker interface.
class ClientMediaPipeLandmarker final : public ProxyFaceLandmarker {
 public:
  explicit ClientMediaPipeLandmarker(ClientMediaPipe& mediaPipe) : mediaPipe_(mediaPipe) {}
  std::optional<Bytes> landmarkPayload(std::span<const uint8_t> jpeg) override {
    return mediaPipe_.landmarkPayload(jpeg);
  }

 private:
  ClientMediaPipe& mediaPipe_;
};

// Null when no shared ClientMediaPipe exists; preloadLandmarker then stores null in mediaPipe_, so
// sendNextFrame keeps sending "JPG1" frames instead of extracting landmarks.
std::shared_ptr<ProxyFaceLandmarker> loadClientMediaPipe() {
  ClientMediaPipe* shared = ClientMediaPipe::shared();
  if (!shared) {
    return nullptr;
  }
  return std::make_shared<ClientMediaPipeLandmarker>(*shared);
}

// One face-landmark queue for the whole process, shared by every session. It is never destroyed,
// so no session can outlive it and no exit-time destructor has to join its thread.
std::shared_ptr<Executor> processLandmarkQueue() {
  // A function-local static, so it is created once on the first call even with concurrent callers;
  // each call hands out another owning copy of the same queue.
  static auto* queue = new std::shared_ptr<Executor>(createLandmarkQueue());
  return *queue;
}

}  // namespace

const char* toString(ProxyRemoteSession::State state) {
  switch (state) {
    case ProxyRemoteSession::State::connecting:
      return "connecting";
    case ProxyRemoteSession::State::initializing:
      return "initializing";
    case ProxyRemoteSession::State::selectingVideo:
      return "selectingVideo";
    case ProxyRemoteSession::State::waitingForVideo:
      return "waitingForVideo";
    case ProxyRemoteSession::State::streaming:
      return "streaming";
    case ProxyRemoteSession::State::stopped:
      return "stopped";
  }
  // Reached only for a value outside the enumerators, e.g. one produced by a cast.
  return "unknown";
}

// The constructor is private so every session is owned by a shared_ptr; hop(), the timers and the
// send callbacks rely on weak_from_this(), and the transport's delegate can only be set after
// construction, once the shared_ptr exists.
std::shared_ptr<ProxyRemoteSession> ProxyRemoteSession::create(Settings settings) {
  VORLANE_CHECK(settings.transport != nullptr, "a Proxy session needs a transport");
  VORLANE_CHECK(settings.callbackQueue != nullptr, "a Proxy session needs a callback queue");
  std::shared_ptr<ProxyRemoteSession> session(new ProxyRemoteSession(std::move(settings)));
  session->transport_->setDelegate(session);
  return session;
}

ProxyRemoteSession::ProxyRemoteSession(Settings settings)
    : transport_(std::move(settings.transport)),
      callbackQueue_(std::move(settings.callbackQueue)),
      selectedVideoID_(settings.selectedVideoID),
      frameQuality_(settings.frameQuality),
      webSocketHost_(std::move(settings.webSocketHost)),
      pingInterval_(settings.pingInterval),
      connectTimeout_(settings.connectTimeout),
      latestCameraJPEG_(std::move(settings.latestCameraJPEG)),
      clientMediaPipeEnabled_(settings.clientMediaPipeEnabled),
      expectsH264_(settings.expectsH264),
      isOldProxy_(settings.isOldProxy),
      uploadsH264_(settings.uploadsH264),
      reference_(std::move(settings.reference)),
      landmarkQueue_(settings.landmarkQueue ? std::move(settings.landmarkQueue)
                                            : processLandmarkQueue()),
      loadLandmarker_(settings.loadLandmarker ? std::move(settings.loadLandmarker)
                                              : ProxyFaceLandmarkerLoader(loadClientMediaPipe)),
      decoderWorker_(std::move(settings.decoderWorker)) {
  // Only a non-empty initial JPEG counts as unsent, so the first sendNextFrame in streaming
  // uploads it; lastServerActivityAt_ gets a baseline even before start().
  hasUnsentFrame_ = latestCameraJPEG_ && !latestCameraJPEG_->empty();
  lastServerActivityAt_ = now();
}

ProxyRemoteSession::~ProxyRemoteSession() = default;

void ProxyRemoteSession::setDelegate(std::weak_ptr<ProxyRemoteSessionDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void ProxyRemoteSession::hop(std::function<void(ProxyRemoteSession&)> work) {
  // The work runs only if the session still exists when the queue reaches it; after the last owner
  // lets go, it is dropped without running.
  callbackQueue_->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) {
      work(*self);
    }
  });
}

MonotonicTime ProxyRemoteSession::now() const {
  return callbackQueue_->clock().now();
}

LogMetadata ProxyRemoteSession::hostMetadata() const {
  return {{"host", webSocketHost_}};
}

// MARK: - Operations

void ProxyRemoteSession::start() {
  hop([](ProxyRemoteSession& self) { self.startOnQueue(); });
}

void ProxyRemoteSession::stop() {
  // Held strongly: the owner stops a session and drops it in the same turn, and the stop (timers,
  // decoder, "stop requested", the close with 1001) must still run.
  callbackQueue_->post([self = shared_from_this()] { self->stopOnQueue(); });
}

void ProxyRemoteSession::sendJPEG(SharedBytes jpeg) {
  hop([jpeg = std::move(jpeg)](ProxyRemoteSession& self) { self.offerJPEG(jpeg); });
}

void ProxyRemoteSession::setFrameQuality(uint8_t quality) {
  // Affects only the "JPG1" headers built after this runs, not a send already in flight.
  hop([quality](ProxyRemoteSession& self) { self.frameQuality_ = quality; });
}

void ProxyRemoteSession::selectVideo(int64_t videoID) {
  hop([videoID](ProxyRemoteSession& self) { self.selectVideoOnQueue(videoID); });
}

void ProxyRemoteSession::setClientMediaPipeEnabled(bool enabled) {
  hop([enabled](ProxyRemoteSession& self) { self.setClientMediaPipeEnabledOnQueue(enabled); });
}

void ProxyRemoteSession::setLatestJPEG(SharedBytes jpeg) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  // No hop: the caller is already on the queue, so the frame may go out before this returns.
  offerJPEG(std::move(jpeg));
}

void ProxyRemoteSession::sendControlText(const std::string& text) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  // Control texts go straight to the transport, not through sendBinary, so they do not raise
  // sentFrameCount and do not shift the frame-mark numbering.
  if (wasStopped_ || !transport_->hasTask()) {
    return;
  }
  transport_->send(text);
}

ProxyRemoteSession::State ProxyRemoteSession::state() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return state_;
}

ProxyFrameTimings ProxyRemoteSession::frameTimings() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return frameTimings_;
}

ProxyRemoteSession::Counters ProxyRemoteSession::counters() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return counters_;
}

bool ProxyRemoteSession::isStopped() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return wasStopped_;
}

// MARK: - Life cycle

void ProxyRemoteSession::startOnQueue() {
  state_ = State::connecting;
  // handleOpen measures handshake_ms from this moment.
  connectStartedAt_ = now();
  lastServerActivityAt_ = now();
  LogMetadata metadata = hostMetadata();
  metadata["video_id"] = selectedVideoID_ ? formatInt(*selectedVideoID_) : "auto";
  log(LogLevel::notice, LogCategory::proxy, "connecting", false, std::move(metadata));
  transport_->connect();

  // The timers capture the session weakly so they never keep it alive; a tick after its release
  // does nothing.
  const std::weak_ptr<ProxyRemoteSession> weak = weak_from_this();
  statsTimer_.start(
      *callbackQueue_, kStatsInterval,
      [weak] {
        if (auto self = weak.lock()) {
          self->statsTick();
        }
      },
      kStatsInterval);
  // A ping interval below a second (or not a number at all) still ticks once a second.
  const double periodSeconds = std::isfinite(pingInterval_) ? std::max(pingInterval_, 1.0) : 1.0;
  const auto period =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(periodSeconds));
  heartbeatWatchdogTimer_.start(
      *callbackQueue_, period,
      [weak] {
        if (auto self = weak.lock()) {
          self->heartbeatTick();
        }
      },
      period);
}

void ProxyRemoteSession::stopOnQueue() {
  // Set first: deliverDecodedFrame drops frames decoded after this, and sendControlText becomes a
  // no-op.
  wasStopped_ = true;
  state_ = State::stopped;
  statsTimer_.stop();
  heartbeatWatchdogTimer_.stop();
  // The decoder is dropped; should an H.264 frame still arrive, decodeH264 would create a new one,
  // whose output deliverDecodedFrame discards.
  if (h264Decoder_) {
    h264Decoder_->reset();
    h264Decoder_->waitForKeyFrame();
    h264Decoder_.reset();
  }
  LogMetadata metadata = hostMetadata();
  metadata["frames_sent"] = formatUInt(counters_.sentFrameCount);
  metadata["send_completed"] = formatUInt(counters_.completedSendCount);
  metadata["send_failed"] = formatUInt(counters_.failedSendCount);
  metadata["send_inflight"] = formatUInt(counters_.inFlightSendCount);
  metadata["frames_received"] = formatUInt(counters_.receivedFrameCount);
  log(LogLevel::notice, LogCategory::proxy, "stop requested", false, std::move(metadata));
  // 1001 is the WebSocket "going away" close code.
  transport_->close(1001);
}

// MARK: - Transport events

void ProxyRemoteSession::transportDidOpen(ModalWebSocketTransporting&) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleOpen();
}

void ProxyRemoteSession::transportDidReceiveText(ModalWebSocketTransporting&,
                                                 const std::string& text) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  // Only text and binary messages count as activity; open, close and failure events do not pass
  // through here.
  noteServerActivity();
  handleServerText(text);
}

void ProxyRemoteSession::transportDidReceiveData(ModalWebSocketTransporting&,
                                                 const SharedBytes& data) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  noteServerActivity();
  handleServerBinary(data);
}

void ProxyRemoteSession::transportDidClose(ModalWebSocketTransporting&, int code,
                                           const std::optional<std::string>& reason) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleClose(code, reason);
}

void ProxyRemoteSession::transportDidFail(ModalWebSocketTransporting&,
                                          const ModalTransportError& error) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleTransportFailure(error);
}

void ProxyRemoteSession::noteServerActivity() {
  lastServerActivityAt_ = now();
}

void ProxyRemoteSession::handleOpen() {
  state_ = State::initializing;
  lastServerActivityAt_ = now();
  // Stays 0 when the socket opens without startOnQueue having run.
  int64_t handshakeMs = 0;
  if (connectStartedAt_) {
    handshakeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - *connectStartedAt_).count();
  }
  LogMetadata metadata = hostMetadata();
  metadata["handshake_ms"] = formatInt(handshakeMs);
  log(LogLevel::notice, LogCategory::proxy, "websocket open", true, std::move(metadata));
  notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionDidChangeConnected(*this, true); });
  // The server answers with "init_ok", handled by handleInitOK.
  sendJSON(ModalInitRequest{}.encode());
}

// MARK: - Server texts

void ProxyRemoteSession::handleServerText(const std::string& text) {
  auto decoded = ModalServerMessage::decode(text);
  if (!decoded.ok()) {
    // Any text that does not decode ends the session as fatal; no message is skipped.
    fail("Failed to decode proxy message: " + decoded.error().description(),
         ProxyFailureClass::fatal);
    return;
  }
  const ModalServerMessage& message = decoded.value();
  switch (message.kind()) {
    case ModalServerMessage::Kind::initOK:
      handleInitOK(*message.get<ModalInitOkResponse>());
      return;
    case ModalServerMessage::Kind::selectVideoOK:
      handleSelectVideoOK(*message.get<ModalSelectVideoOkResponse>());
      return;
    case ModalServerMessage::Kind::sourceReady:
    case ModalServerMessage::Kind::loopStarted:
    case ModalServerMessage::Kind::loopComplete:
      fail("Unexpected proxy control message", ProxyFailureClass::fatal);
      return;
    case ModalServerMessage::Kind::error: {
      const auto& error = *message.get<ModalErrorResponse>();
      fail("Proxy error " + error.code + ": " + error.message, ProxyFailureClass::fatal);
      return;
    }
    // Nothing else to do: the activity time was already refreshed in transportDidReceiveText.
    case ModalServerMessage::Kind::serverPing:
      return;
    case ModalServerMessage::Kind::pipelineReady:
      notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionPipelineReady(*this); });
      return;
    case ModalServerMessage::Kind::videoLoading: {
      const int64_t videoID = message.get<ModalVideoLoadingNotification>()->videoID;
      notify([&](ProxyRemoteSessionDelegate& d) { d.proxySessionVideoLoading(*this, videoID); });
      return;
    }
    case ModalServerMessage::Kind::frameEcho:
      // Applied at the next rendered binary frame (applyFrameEcho); a second echo before that
      // frame replaces the first.
      pendingFrameEcho_ = *message.get<ModalFrameEcho>();
      return;
    case ModalServerMessage::Kind::clientMediaPipeOff:
      // Stays off for the rest of the connection; an extraction still in flight falls back to
      // "JPG1" in finishLandmarks.
      sendsMediaPipe_ = false;
      frameTimings_.clientMediaPipeMs.reset();
      log(LogLevel::warning, LogCategory::proxy,
          "client mediapipe off: the proxy keeps dropping MPB1, sending JPEG for the rest of this "
          "connection",
          false, hostMetadata());
      return;
    case ModalServerMessage::Kind::needKey:
      // sendH264 now drops every non-key access unit until a key frame passes.
      h264NeedsKeyFrame_ = true;
      notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionNeedsKeyFrame(*this); });
      return;
  }
}

void ProxyRemoteSession::handleInitOK(const ModalInitOkResponse& message) {
  // An absent flag fails just like false.
  if (expectsH264_ && message.h264 != true) {
    fail("No H.264 here. Settings → Advanced → Proxy engine: Old version",
         ProxyFailureClass::fatal);
    return;
  }
  // Absent capabilities mean off: no "MPB1" payloads and no frame marks.
  sendsMediaPipe_ = message.clientMediaPipe.value_or(false);
  marksFrames_ = message.frameEcho.value_or(false);
  // Does anything only when the server accepts face data, the feature is enabled and no landmarker
  // is loaded yet.
  preloadLandmarker();

  std::optional<int64_t> chosen;
  // With selectedVideoID_ 7: list {3, 7} chooses 7, list {3, 5} chooses 3, an empty list chooses
  // none and the session waits for a video.
  if (selectedVideoID_ &&
      std::any_of(message.videos.begin(), message.videos.end(),
                  [&](const ModalVideoSummary& video) { return video.id == *selectedVideoID_; })) {
    chosen = selectedVideoID_;
  } else if (!message.videos.empty()) {
    chosen = message.videos.front().id;
  }
  notify([&](ProxyRemoteSessionDelegate& d) {
    d.proxySessionDidReceiveVideos(*this, message.videos, chosen);
  });

  if (chosen) {
    state_ = State::selectingVideo;
    notify(
        [this](ProxyRemoteSessionDelegate& d) { d.proxySessionDidChangeConnected(*this, true); });
    sendSelectVideo(*chosen);
  } else {
    state_ = State::waitingForVideo;
    notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionHasNoVideos(*this); });
  }
}

void ProxyRemoteSession::handleSelectVideoOK(const ModalSelectVideoOkResponse& message) {
  state_ = State::streaming;
  // Reset so the first frame of the new video records no gap that spans the switch.
  lastArrivalNs_ = 0;
  // Uploaded H.264 restarts at a key frame, requested just below.
  h264NeedsKeyFrame_ = true;
  notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionNeedsKeyFrame(*this); });
  // Re-armed on every "select_video_ok", so the reference is sent again after each video switch.
  referencePending_ = reference_.has_value();
  const int64_t videoID = message.video.id;
  notify([&](ProxyRemoteSessionDelegate& d) { d.proxySessionDidSelectVideo(*this, videoID); });
  notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionDidChangeConnected(*this, true); });
  // The H.264 reference goes first; sendNextFrame returns at once for H.264 uploads, otherwise it
  // sends the JPEG reference, but only if no send is in flight, else the next completion sends it.
  sendReferenceH264();
  sendNextFrame();
}

void ProxyRemoteSession::selectVideoOnQueue(int64_t videoID) {
  // Ignored while connecting, initializing, already selecting or stopped.
  if (state_ != State::waitingForVideo && state_ != State::streaming) {
    return;
  }
  state_ = State::selectingVideo;
  sendSelectVideo(videoID);
}

void ProxyRemoteSession::sendSelectVideo(int64_t videoID) {
  ModalSelectVideoRequest request;
  request.videoID = videoID;
  sendJSON(request.encode());
}

void ProxyRemoteSession::sendJSON(std::string text) {
  // Without a connection (it is ending) the message is dropped.
  if (transport_->hasTask()) {
    transport_->send(std::move(text));
  }
}

void ProxyRemoteSession::fail(const std::string& message, ProxyFailureClass failureClass) {
  // Neither state_ nor the connection changes here; messages keep being handled until the owner
  // calls stop().
  notify(
      [&](ProxyRemoteSessionDelegate& d) { d.proxySessionDidFail(*this, message, failureClass); });
}

}  // namespace vorlane
