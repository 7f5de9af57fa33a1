/*
 * Runs one Loop attempt over a WebSocket transport. create builds the session and makes it the
 * transport's delegate; start and stop post work onto the callback queue, and transport events
 * arriving there are routed to the handle methods. handleOpen sends the snapshot with its frame
 * header, handleText moves the state from sendingSource through waitingForStart and
 * receivingFrames to completed, and handleBinary strips each frame's header and passes the frame
 * on. Status, progress and completion reach any live delegate, but frames and failures reach it
 * only while it names this its current session. wasStopped_ keeps close and transport-failure
 * events after a stop from being reported as failures.
 */
#include "app/remote/loop/tarvel_remote_session.h"

#include "app/capture/frames/frame_headers.h"
#include "app/core/logging/log_center.h"
#include "app/remote/wire/close_codes.h"
#include "app/remote/wire/server_messages.h"
#include "platform/base/fatal.h"
#include "platform/base/numbers.h"

namespace vorlane {

// Both pointers must be non-null. The delegate is registered here rather than in the constructor
// because a shared_ptr to the session exists only after construction.
std::shared_ptr<TarvelRemoteSession> TarvelRemoteSession::create(
    std::shared_ptr<ModalWebSocketTransporting> transport, std::shared_ptr<Executor> callbackQueue,
    SharedBytes sourceJPEG, uint8_t frameQuality, std::string webSocketHost) {
  VORLANE_CHECK(transport != nullptr, "a Loop session needs a transport");
  VORLANE_CHECK(callbackQueue != nullptr, "a Loop session needs a callback queue");
  std::shared_ptr<TarvelRemoteSession> session(
      new TarvelRemoteSession(std::move(transport), std::move(callbackQueue), std::move(sourceJPEG),
                              frameQuality, std::move(webSocketHost)));
  session->transport_->setDelegate(session);
  return session;
}

// A null source becomes an empty buffer, so sourceJPEG_ is dereferenced in startOnQueue and
// handleOpen without a check.
TarvelRemoteSession::TarvelRemoteSession(std::shared_ptr<ModalWebSocketTransporting> transport,
                                         std::shared_ptr<Executor> callbackQueue,
                                         SharedBytes sourceJPEG, uint8_t frameQuality,
                                         std::string webSocketHost)
    : transport_(std::move(transport)),
      callbackQueue_(std::move(callbackQueue)),
      sourceJPEG_(sourceJPEG ? std::move(sourceJPEG) : std::make_shared<const Bytes>()),
      frameQuality_(frameQuality),
      webSocketHost_(std::move(webSocketHost)),
      state_(State::of(State::Kind::connecting)) {}

TarvelRemoteSession::~TarvelRemoteSession() = default;

void TarvelRemoteSession::setDelegate(std::weak_ptr<TarvelRemoteSessionDelegate> delegate) {
  delegate_ = std::move(delegate);
}

// Captures only a weak reference: work posted for a session that is destroyed before the queue
// runs it is dropped silently. stop captures strongly for that reason.
void TarvelRemoteSession::hop(std::function<void(TarvelRemoteSession&)> work) {
  callbackQueue_->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) {
      work(*self);
    }
  });
}

// Returns at once; the connect happens in a later turn of the callback queue.
void TarvelRemoteSession::start() {
  hop([](TarvelRemoteSession& self) { self.startOnQueue(); });
}

void TarvelRemoteSession::stop() {
  // Held strongly: the engine stops a session and drops it in the same turn, and the stop
  // ("stop requested", the close with 1001) must still run.
  callbackQueue_->post([self = shared_from_this()] { self->stopOnQueue(); });
}

void TarvelRemoteSession::sendJPEG(SharedBytes) {}

// frameQuality_ is read only in handleOpen, so a quality posted after the open has been handled
// changes nothing on the wire.
void TarvelRemoteSession::setFrameQuality(uint8_t quality) {
  hop([quality](TarvelRemoteSession& self) { self.frameQuality_ = quality; });
}

// These reads assert the callback queue because every field is written only there, without
// locking.
TarvelRemoteSession::State TarvelRemoteSession::state() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return state_;
}

int64_t TarvelRemoteSession::receivedFrameCount() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return receivedFrameCount_;
}

bool TarvelRemoteSession::completedSuccessfully() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return completedSuccessfully_;
}

bool TarvelRemoteSession::isStopped() const {
  VORLANE_ASSERT_ON(*callbackQueue_);
  return wasStopped_;
}

// The start time is recorded so handleOpen can log the handshake duration.
void TarvelRemoteSession::startOnQueue() {
  state_ = State::of(State::Kind::connecting);
  connectStartedAt_ = callbackQueue_->clock().now();
  log(LogLevel::notice, LogCategory::tarvel, "connecting", false,
      {{"host", webSocketHost_}, {"source_bytes", formatUInt(sourceJPEG_->size())}});
  reportStatus("Connecting to Loop...", false);
  transport_->connect();
}

// wasStopped_ is set before the close so the close event that follows is logged but not reported
// as a failure. 1001 is the WebSocket "going away" code.
void TarvelRemoteSession::stopOnQueue() {
  wasStopped_ = true;
  state_ = State::of(State::Kind::stopped);
  log(LogLevel::notice, LogCategory::tarvel, "stop requested", false,
      {{"host", webSocketHost_}, {"frames_received", formatInt(receivedFrameCount_)}});
  transport_->close(1001);
}

// MARK: - Transport events

void TarvelRemoteSession::transportDidOpen(ModalWebSocketTransporting&) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleOpen();
}

void TarvelRemoteSession::transportDidReceiveText(ModalWebSocketTransporting&,
                                                  const std::string& text) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleText(text);
}

void TarvelRemoteSession::transportDidReceiveData(ModalWebSocketTransporting&,
                                                  const SharedBytes& data) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleBinary(data);
}

void TarvelRemoteSession::transportDidClose(ModalWebSocketTransporting&, int code,
                                            const std::optional<std::string>& reason) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleClose(code, reason);
}

void TarvelRemoteSession::transportDidFail(ModalWebSocketTransporting&,
                                           const ModalTransportError& error) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  handleTransportFailure(error);
}

void TarvelRemoteSession::handleOpen() {
  state_ = State::of(State::Kind::sendingSource);
  int64_t handshakeMs = 0;
  // Without a recorded start, for example an open that arrives before start ran, the handshake is
  // logged as 0 ms.
  if (connectStartedAt_) {
    handshakeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      callbackQueue_->clock().now() - *connectStartedAt_)
                      .count();
  }
  log(LogLevel::notice, LogCategory::tarvel, "websocket open", true,
      {{"host", webSocketHost_}, {"handshake_ms", formatInt(handshakeMs)}});
  reportStatus("Sending Loop source frame...", true);
  // A send error comes back as the transport's failure; without a connection nothing goes out.
  if (transport_->hasTask()) {
    // The header carries frameQuality_ as it is at this moment; no completion handler is passed.
    transport_->send(std::make_shared<const Bytes>(addFrameHeader(*sourceJPEG_, frameQuality_)),
                     nullptr);
  }
}

// Messages still delivered after a stop change the session's own fields only: frames and
// failures reach the owner only while this is its current session.
void TarvelRemoteSession::handleText(const std::string& text) {
  auto decoded = ModalServerMessage::decode(text);
  if (!decoded.ok()) {
    // A message that cannot be decoded ends the attempt, subject to the current-session check in
    // reportFailure.
    reportFailure("Failed to decode Loop message: " + decoded.error().description());
    return;
  }
  const ModalServerMessage& message = decoded.value();
  switch (message.kind()) {
    case ModalServerMessage::Kind::sourceReady:
      state_ = State::of(State::Kind::waitingForStart);
      reportStatus("Loop source ready...", true);
      return;
    case ModalServerMessage::Kind::loopStarted: {
      const auto& started = *message.get<ModalLoopStartedResponse>();
      state_ = State::receivingFrames(started.totalFrames, started.fps);
      // The count is reset so a second "loop_started" restarts counting against its own
      // totalFrames.
      receivedFrameCount_ = 0;
      reportStatus("Loop started", true);
      reportProgress();
      return;
    }
    case ModalServerMessage::Kind::loopComplete:
      // Set before anything else so a later close sees a finished loop when loopCloseFailure
      // decides. Completion is reported to any live delegate, current or not.
      completedSuccessfully_ = true;
      state_ = State::of(State::Kind::completed);
      reportStatus("Loop complete", true);
      if (auto delegate = delegate_.lock()) {
        delegate->loopSessionDidComplete(*this);
      }
      return;
    case ModalServerMessage::Kind::error: {
      const auto& error = *message.get<ModalErrorResponse>();
      reportFailure("Loop error " + error.code + ": " + error.message);
      return;
    }
    // Messages of other modes, or with nothing for Loop, are ignored and leave the state
    // unchanged.
    case ModalServerMessage::Kind::initOK:
    case ModalServerMessage::Kind::selectVideoOK:
    case ModalServerMessage::Kind::serverPing:
    case ModalServerMessage::Kind::pipelineReady:
    case ModalServerMessage::Kind::videoLoading:
    case ModalServerMessage::Kind::frameEcho:
    case ModalServerMessage::Kind::clientMediaPipeOff:
    case ModalServerMessage::Kind::needKey:
      return;
  }
}

void TarvelRemoteSession::handleBinary(const SharedBytes& data) {
  // A null buffer is ignored and is not counted as a frame.
  if (!data) {
    return;
  }
  // Only a message longer than the 5 header bytes loses them.
  const std::span<const uint8_t> jpeg = stripFrameHeader(std::span<const uint8_t>(*data));
  // A message that strips to nothing is dropped and not counted.
  if (jpeg.empty()) {
    return;
  }
  if (auto delegate = delegate_.lock(); delegate && delegate->isCurrentLoopSession(*this)) {
    // When nothing was stripped the original buffer is passed on without a copy; otherwise only
    // the JPEG bytes are copied, so a 1005-byte message with its 5-byte header yields a 1000-byte
    // frame.
    const SharedBytes frame = jpeg.size() == data->size()
                                  ? data
                                  : std::make_shared<const Bytes>(jpeg.begin(), jpeg.end());
    delegate->loopSessionDidReceiveFrame(*this, frame);
  }
  // Frames before "loop_started" or after "loop_complete" are handed on but not counted.
  if (state_.kind == State::Kind::receivingFrames) {
    receivedFrameCount_ += 1;
    reportProgress();
  }
}

// Every close is logged, even after a stop, with the frames counted so far.
void TarvelRemoteSession::handleClose(int code, const std::optional<std::string>& reason) {
  log(LogLevel::notice, LogCategory::tarvel, "websocket closed", false,
      {{"host", webSocketHost_},
       {"code", formatInt(code)},
       {"reason", reason ? *reason : "-"},
       {"frames_received", formatInt(receivedFrameCount_)}});
  if (wasStopped_) {
    return;
  }
  // loopCloseFailure decides from the code, the reason and whether "loop_complete" came; an empty
  // result is a normal end.
  if (auto failure = loopCloseFailure(code, reason, completedSuccessfully_)) {
    reportFailure(*failure);
  }
}

void TarvelRemoteSession::handleTransportFailure(const ModalTransportError& error) {
  // After a stop a failure is neither logged nor reported.
  if (wasStopped_) {
    return;
  }
  const std::string description = error.description();
  log(LogLevel::error, LogCategory::tarvel, "transport failed", false,
      {{"host", webSocketHost_}, {"error", description}});
  reportFailure("Loop transport failed: " + description);
}

// Status goes to any live delegate, even when this is not its current session.
void TarvelRemoteSession::reportStatus(const std::string& status, bool connected) {
  if (auto delegate = delegate_.lock()) {
    delegate->loopSessionDidUpdateStatus(*this, status, connected);
  }
}

void TarvelRemoteSession::reportProgress() {
  if (auto delegate = delegate_.lock()) {
    delegate->loopSessionDidReceiveFrameCount(*this, receivedFrameCount_, state_.totalFrames,
                                              state_.fps);
  }
}

void TarvelRemoteSession::reportFailure(const std::string& message) {
  // A failure from a session that is no longer current is dropped, so it cannot make the owner
  // leave Loop mode for a newer session.
  if (auto delegate = delegate_.lock(); delegate && delegate->isCurrentLoopSession(*this)) {
    delegate->loopSessionDidFail(*this, message);
  }
}

}  // namespace vorlane
