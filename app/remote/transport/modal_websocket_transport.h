#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config/certificate_pin.h"
#include "app/core/config/url.h"
#include "app/remote/transport/modal_transport_error.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/repeating_timer.h"
#include "platform/net/websocket/websocket_connection.h"

namespace vorlane {

class ModalWebSocketTransporting;

// The owner of a transport (a Proxy or Loop session). Every call arrives on the transport's
// callback queue with the transport first. Per connection attempt, at most one of
// transportDidClose and transportDidFail arrives.
class ModalWebSocketTransportDelegate {
 public:
  virtual ~ModalWebSocketTransportDelegate() = default;

  // The upgrade completed.
  virtual void transportDidOpen(ModalWebSocketTransporting& transport) = 0;
  virtual void transportDidReceiveText(ModalWebSocketTransporting& transport,
                                       const std::string& text) = 0;
  virtual void transportDidReceiveData(ModalWebSocketTransporting& transport,
                                       const SharedBytes& data) = 0;
  // The server closed the connection: its code and its reason, trimmed of white space and line
  // breaks and none when empty.
  virtual void transportDidClose(ModalWebSocketTransporting& transport, int code,
                                 const std::optional<std::string>& reason) = 0;
  virtual void transportDidFail(ModalWebSocketTransporting& transport,
                                const ModalTransportError& error) = 0;
};

// Gets the measured round trip in seconds, or the error.
using ModalPingCompletion = std::function<void(const Result<double, ModalTransportError>& rtt)>;
// Gets none when the message went out, else the error.
using ModalSendCompletion = std::function<void(const std::optional<ModalTransportError>& error)>;

// How a session holds its transport. Apart from sendPing(), call it on the callback queue.
class ModalWebSocketTransporting {
 public:
  virtual ~ModalWebSocketTransporting() = default;

  virtual void setDelegate(std::weak_ptr<ModalWebSocketTransportDelegate> delegate) = 0;
  // Opens the connection; does nothing while a connection exists.
  virtual void connect() = 0;
  // The owner's stop: closes with this code and no reason. Nothing is reported afterwards.
  virtual void close(int code) = 0;
  // A measuring ping; callable from any thread, the completion runs on the callback queue.
  virtual void sendPing(ModalPingCompletion completion) = 0;
  // One binary message. Without a connection nothing is sent and the completion is not called.
  virtual void send(SharedBytes data, ModalSendCompletion completion) = 0;
  // One text message. Without a connection nothing is sent.
  virtual void send(std::string text) = 0;
  // Between connect() and close(): sends are taken (they wait for the upgrade when early).
  virtual bool hasTask() const = 0;
};

// One WebSocket connection to the render server, on the platform's WebSocket layer. It sends
// "Authorization: Bearer <token>" only with a non-empty token, fails the attempt with "WebSocket
// connection timed out" when the upgrade has not completed within the connect timeout, pings the
// server every ping interval, and reports every event on the callback queue, with exactly one
// close or failure per attempt. It never reconnects and writes no log entries.
//
// A send or keep-alive ping that cannot be written ends the connection as a failure (unless the
// server's close frame ends it first); send completions run before that failure.
class ModalWebSocketTransport final : public ModalWebSocketTransporting,
                                      public std::enable_shared_from_this<ModalWebSocketTransport> {
 public:
  // connectTimeout and pingInterval are in seconds. With a pin, the server's leaf certificate
  // must have exactly that SHA-256 digest (and nothing else is checked); without one, the
  // certificate must chain to a trusted root and match the host.
  static std::shared_ptr<ModalWebSocketTransport> create(
      Url url, std::string authorizationToken, double connectTimeout, double pingInterval,
      std::shared_ptr<Executor> callbackQueue,
      std::optional<CertificatePin> pinnedCertificateSHA256);

  // For tests whose server certificate comes from their own authority: extra trust anchors (PEM)
  // next to the system's.
  void setAdditionalTrustedCertificatesForTesting(std::vector<std::string> pem);

  // The limit for the whole connection set-up below the transport's own connect timeout: the
  // larger of 60 seconds and connectTimeout + 5 seconds.
  static double requestTimeout(double connectTimeout);

  ~ModalWebSocketTransport() override;

  void setDelegate(std::weak_ptr<ModalWebSocketTransportDelegate> delegate) override;
  void connect() override;
  void close(int code) override;
  void sendPing(ModalPingCompletion completion) override;
  void send(SharedBytes data, ModalSendCompletion completion) override;
  void send(std::string text) override;
  bool hasTask() const override;

  const Url& url() const { return url_; }

 private:
  ModalWebSocketTransport(Url url, std::string authorizationToken, double connectTimeout,
                          double pingInterval, std::shared_ptr<Executor> callbackQueue,
                          std::optional<CertificatePin> pin);

  void handleOpen(uint64_t attempt);
  void handleText(uint64_t attempt, std::string text);
  void handleData(uint64_t attempt, SharedBytes data);
  void handleClose(uint64_t attempt, uint16_t code, std::optional<std::string> reason);
  void handleFailure(uint64_t attempt, const net::WebSocketError& error);
  void handleConnectTimeout(uint64_t attempt);
  void failurePath(uint64_t attempt, ModalTransportError error);
  void closeConnection(int code);
  void stopTimers();
  bool isCurrent(uint64_t attempt) const { return connection_ && attempt == attempt_; }

  const Url url_;
  const std::string authorizationToken_;
  const double connectTimeout_;
  const double pingInterval_;
  const std::shared_ptr<Executor> callbackQueue_;
  const std::optional<CertificatePin> pinnedCertificateSHA256_;
  std::vector<std::string> additionalTrustedCertificatesPEM_;

  std::weak_ptr<ModalWebSocketTransportDelegate> delegate_;
  std::unique_ptr<net::WebSocketConnection> connection_;
  // Tells the events of one connect() apart from a later one's.
  uint64_t attempt_ = 0;
  RepeatingTimer pingTimer_;
  ScheduledTask connectTimeoutTask_;
  bool didOpen_ = false;
  bool isStopping_ = false;
  bool terminalEventSent_ = false;
  // The owner called close(): a failure still on its way to the owner is dropped. The transport's
  // own close after the connect timeout does not set it, so that time-out still arrives.
  bool ownerClosed_ = false;
};

}  // namespace vorlane
