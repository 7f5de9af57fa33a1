#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/remote/transport/modal_websocket_transport.h"
#include "app/remote/wire/remote_session.h"
#include "platform/base/bytes.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/executor.h"

namespace vorlane {

class TarvelRemoteSession;

// The owner of a Loop session (the runtime engine). Every call arrives on the session's callback
// queue with the session first.
class TarvelRemoteSessionDelegate {
 public:
  virtual ~TarvelRemoteSessionDelegate() = default;

  // Whether `session` is the owner's current remote session. Frames and failures reach the owner
  // only while it is.
  virtual bool isCurrentLoopSession(const TarvelRemoteSession& session) const = 0;

  // A progress step: "Connecting to Loop..." (not connected), then "Sending Loop source
  // frame...", "Loop source ready...", "Loop started", "Loop complete" (connected).
  virtual void loopSessionDidUpdateStatus(TarvelRemoteSession& session, const std::string& status,
                                          bool connected) = 0;
  // One frame of the loop, a JPEG without its "JPG1" header.
  virtual void loopSessionDidReceiveFrame(TarvelRemoteSession& session,
                                          const SharedBytes& jpeg) = 0;
  // On "loop_started" with 0 received, then after each frame received while the loop runs.
  virtual void loopSessionDidReceiveFrameCount(TarvelRemoteSession& session, int64_t received,
                                               int64_t totalFrames, int64_t fps) = 0;
  // "loop_complete" arrived.
  virtual void loopSessionDidComplete(TarvelRemoteSession& session) = 0;
  // The attempt failed for good; the owner stops the session and leaves Loop mode.
  virtual void loopSessionDidFail(TarvelRemoteSession& session, const std::string& message) = 0;
};

// One Loop attempt against the render server: it opens one WebSocket, sends the user's snapshot
// as one "JPG1" message, follows the server's progress messages, hands every frame of the
// generated loop to its owner as it arrives and reports completion or a failure. It keeps no
// frames itself and never reconnects.
//
// Everything runs on the callback queue (the engine's queue); the RemoteSession operations hop
// onto it and return at once.
class TarvelRemoteSession final : public RemoteSession,
                                  public ModalWebSocketTransportDelegate,
                                  public std::enable_shared_from_this<TarvelRemoteSession> {
 public:
  struct State {
    enum class Kind {
      receivingFrames,  // "loop_started" came; totalFrames and fps are its values
      connecting,
      sendingSource,
      waitingForStart,
      completed,
      stopped,
    };
    Kind kind = Kind::connecting;
    int64_t totalFrames = 0;
    int64_t fps = 0;

    static State receivingFrames(int64_t totalFrames, int64_t fps) {
      return {Kind::receivingFrames, totalFrames, fps};
    }
    static State of(Kind kind) { return {kind, 0, 0}; }
    bool operator==(const State&) const = default;
  };

  // Makes the session and the transport's delegate. `webSocketHost` is used only in log entries.
  static std::shared_ptr<TarvelRemoteSession> create(
      std::shared_ptr<ModalWebSocketTransporting> transport,
      std::shared_ptr<Executor> callbackQueue, SharedBytes sourceJPEG, uint8_t frameQuality,
      std::string webSocketHost);
  ~TarvelRemoteSession() override;

  TarvelRemoteSession(const TarvelRemoteSession&) = delete;
  TarvelRemoteSession& operator=(const TarvelRemoteSession&) = delete;

  void setDelegate(std::weak_ptr<TarvelRemoteSessionDelegate> delegate);

  // RemoteSession.
  RemoteMode mode() const override { return RemoteMode::loop; }
  void start() override;
  void stop() override;
  // The session sends only its snapshot: camera frames are ignored.
  void sendJPEG(SharedBytes jpeg) override;
  // Reaches the server only when stored before the socket opens.
  void setFrameQuality(uint8_t quality) override;

  // Reads, on the queue.
  State state() const;
  int64_t receivedFrameCount() const;
  bool completedSuccessfully() const;
  bool isStopped() const;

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
  TarvelRemoteSession(std::shared_ptr<ModalWebSocketTransporting> transport,
                      std::shared_ptr<Executor> callbackQueue, SharedBytes sourceJPEG,
                      uint8_t frameQuality, std::string webSocketHost);

  void startOnQueue();
  void stopOnQueue();
  void handleOpen();
  void handleText(const std::string& text);
  void handleBinary(const SharedBytes& data);
  void handleClose(int code, const std::optional<std::string>& reason);
  void handleTransportFailure(const ModalTransportError& error);
  void reportStatus(const std::string& status, bool connected);
  void reportProgress();
  void reportFailure(const std::string& message);
  void hop(std::function<void(TarvelRemoteSession&)> work);

  std::weak_ptr<TarvelRemoteSessionDelegate> delegate_;
  const std::shared_ptr<ModalWebSocketTransporting> transport_;
  const std::shared_ptr<Executor> callbackQueue_;
  const SharedBytes sourceJPEG_;
  uint8_t frameQuality_;
  const std::string webSocketHost_;
  State state_;
  bool wasStopped_ = false;
  int64_t receivedFrameCount_ = 0;
  bool completedSuccessfully_ = false;
  std::optional<MonotonicTime> connectStartedAt_;
};

}  // namespace vorlane
