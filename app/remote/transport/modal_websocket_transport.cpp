/*
 * Wraps one WebSocket connection at a time for an owner reached through a weak delegate, adding a
 * connect timeout, periodic pings and a single terminal event per connection attempt. connect()
 * numbers each attempt, and every callback from the connection or a timer carries that number, so
 * late events from an earlier connection are dropped by isCurrent. Opening cancels the connect
 * timeout and starts the ping timer; a close, a failure or a timeout stops both timers.
 * terminalEventSent_ lets only the first of a close or a failure reach the delegate. Most calls
 * assert they run on the callback queue, which is also handed to the connection.
 */
#include "app/remote/transport/modal_websocket_transport.h"

#include <algorithm>
#include <cmath>

namespace vorlane {

namespace {

// The default limit of a request before the connect timeout raises it.
constexpr double kDefaultRequestTimeoutSeconds = 60;

// Far beyond any real limit, and small enough that a deadline this far ahead cannot overflow.
constexpr double kMaxSeconds = 1e9;

// Negative and NaN limits become zero and large ones are capped, e.g. -3 → 0 s and 1e12 → 1e9 s,
// so the cast to Duration stays in range.
Duration seconds(double value) {
  if (std::isnan(value) || value < 0) {
    value = 0;
  }
  // Also an infinite limit: converting it to nanoseconds as it is would be undefined.
  value = std::min(value, kMaxSeconds);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Returns shared ownership because connect, sendPing, handleOpen and failurePath rely on
// weak_from_this, which only yields a live pointer for an object owned by a shared_ptr.
std::shared_ptr<ModalWebSocketTransport> ModalWebSocketTransport::create(
    Url url, std::string authorizationToken, double connectTimeout, double pingInterval,
    std::shared_ptr<Executor> callbackQueue,
    std::optional<CertificatePin> pinnedCertificateSHA256) {
  VORLANE_CHECK(callbackQueue != nullptr, "a transport needs a callback queue");
  return std::shared_ptr<ModalWebSocketTransport>(new ModalWebSocketTransport(
      std::move(url), std::move(authorizationToken), connectTimeout, pingInterval,
      std::move(callbackQueue), std::move(pinnedCertificateSHA256)));
}

ModalWebSocketTransport::ModalWebSocketTransport(Url url, std::string authorizationToken,
                                                 double connectTimeout, double pingInterval,
                                                 std::shared_ptr<Executor> callbackQueue,
                                                 std::optional<CertificatePin> pin)
    : url_(std::move(url)),
      authorizationToken_(std::move(authorizationToken)),
      connectTimeout_(connectTimeout),
      pingInterval_(pingInterval),
      callbackQueue_(std::move(callbackQueue)),
      pinnedCertificateSHA256_(std::move(pin)) {}

ModalWebSocketTransport::~ModalWebSocketTransport() {
  connectTimeoutTask_.cancel();
  // The connection's own destructor closes it with 1001.
}

void ModalWebSocketTransport::setAdditionalTrustedCertificatesForTesting(
    std::vector<std::string> pem) {
  additionalTrustedCertificatesPEM_ = std::move(pem);
}

// At least 60 s, otherwise 5 s past the connect timeout, e.g. 10 → 60 and 70 → 75. The transport's
// own connect timer therefore normally fires first and reports connectionTimedOut.
double ModalWebSocketTransport::requestTimeout(double connectTimeout) {
  return std::max(kDefaultRequestTimeoutSeconds, connectTimeout + 5);
}

void ModalWebSocketTransport::setDelegate(std::weak_ptr<ModalWebSocketTransportDelegate> delegate) {
  delegate_ = std::move(delegate);
}

bool ModalWebSocketTransport::hasTask() const {
  return connection_ != nullptr;
}

void ModalWebSocketTransport::connect() {
  VORLANE_ASSERT_ON(*callbackQueue_);
  // A connect while a connection exists is ignored; closeConnection resets connection_, so a later
  // connect starts a fresh attempt.
  if (connection_) {
    return;
  }
  // Cleared on every attempt so a reconnect after a close, failure or owner close can open and
  // report again.
  isStopping_ = false;
  terminalEventSent_ = false;
  didOpen_ = false;
  ownerClosed_ = false;
  // Each lambda below captures this number; once a later connect advances attempt_, the older
  // connection's callbacks fail isCurrent.
  const uint64_t attempt = ++attempt_;

  net::WebSocketRequest request;
  // An address that cannot be written out fails as an invalid address in the layer below.
  request.url = url_.serialized().value_or("");
  if (!authorizationToken_.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + authorizationToken_);
  }
  request.connectTimeout = seconds(requestTimeout(connectTimeout_));
  request.pinnedCertificateSHA256 = pinnedCertificateSHA256_;
  request.additionalTrustedCertificatesPEM = additionalTrustedCertificatesPEM_;

  // Weak captures keep callbacks from extending the transport's life and make them do nothing once
  // it is destroyed.
  const std::weak_ptr<ModalWebSocketTransport> weak = weak_from_this();
  net::WebSocketEvents events;
  events.opened = [weak, attempt] {
    if (auto self = weak.lock()) {
      self->handleOpen(attempt);
    }
  };
  events.textReceived = [weak, attempt](std::string text) {
    if (auto self = weak.lock()) {
      self->handleText(attempt, std::move(text));
    }
  };
  events.binaryReceived = [weak, attempt](SharedBytes data) {
    if (auto self = weak.lock()) {
      self->handleData(attempt, std::move(data));
    }
  };
  events.closed = [weak, attempt](uint16_t code, std::optional<std::string> reason) {
    if (auto self = weak.lock()) {
      self->handleClose(attempt, code, std::move(reason));
    }
  };
  events.failed = [weak, attempt](const net::WebSocketError& error) {
    if (auto self = weak.lock()) {
      self->handleFailure(attempt, error);
    }
  };
  connection_ =
      net::WebSocketConnection::open(std::move(request), callbackQueue_, std::move(events));

  connectTimeoutTask_.cancel();
  // This timer uses connectTimeout_ itself, not the longer request timeout given to the
  // connection.
  connectTimeoutTask_ = callbackQueue_->postAfter(seconds(connectTimeout_), [weak, attempt] {
    if (auto self = weak.lock()) {
      self->handleConnectTimeout(attempt);
    }
  });
}

void ModalWebSocketTransport::close(int code) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  // Set before closing so any failure still queued by failurePath is dropped; the owner gets no
  // failure for a close it asked for.
  ownerClosed_ = true;
  closeConnection(code);
}

void ModalWebSocketTransport::closeConnection(int code) {
  // From here handleOpen, sendPing and the connect timeout ignore this connection.
  isStopping_ = true;
  stopTimers();
  if (connection_) {
    connection_->close(static_cast<uint16_t>(code));
    connection_.reset();
  }
}

// Unlike the other calls it asserts no queue: it posts itself to the callback queue and always
// answers through completion, with transportReleased if the transport is gone, notConnected before
// open or while stopping, else the result of the ping.
void ModalWebSocketTransport::sendPing(ModalPingCompletion completion) {
  const std::weak_ptr<ModalWebSocketTransport> weak = weak_from_this();
  callbackQueue_->post([weak, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) {
      completion(fail(
          ModalTransportError::transport(ModalWebSocketTransportErrorCode::transportReleased)));
      return;
    }
    if (!self->connection_ || !self->didOpen_ || self->isStopping_) {
      completion(
          fail(ModalTransportError::transport(ModalWebSocketTransportErrorCode::notConnected)));
      return;
    }
    // The connection times the round trip on the monotonic clock, on the network thread, and
    // drops the answer once this transport has closed it or is gone.
    self->connection_->ping([completion](const Result<Duration, net::WebSocketError>& rtt) {
      if (rtt.ok()) {
        // The round trip is reported in seconds, e.g. 12 ms → 0.012.
        completion(std::chrono::duration<double>(rtt.value()).count());
      } else {
        completion(fail(ModalTransportError::connection(rtt.error())));
      }
    });
  });
}

void ModalWebSocketTransport::send(SharedBytes data, ModalSendCompletion completion) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  // Without a connection the data is dropped and completion is never called.
  if (!connection_) {
    return;
  }
  net::WebSocketSendCompletion done;
  // An empty completion leaves done empty, so the connection gets no callback to run.
  if (completion) {
    done = [completion = std::move(completion)](const std::optional<net::WebSocketError>& error) {
      if (error) {
        completion(ModalTransportError::connection(*error));
      } else {
        completion(std::nullopt);
      }
    };
  }
  connection_->sendBinary(std::move(data), std::move(done));
}

void ModalWebSocketTransport::send(std::string text) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  if (!connection_) {
    return;
  }
  connection_->sendText(std::move(text));
}

void ModalWebSocketTransport::handleOpen(uint64_t attempt) {
  if (!isCurrent(attempt) || isStopping_) {
    return;
  }
  didOpen_ = true;
  connectTimeoutTask_.cancel();
  // A zero, negative, NaN or infinite interval leaves pings off.
  if (pingInterval_ > 0 && std::isfinite(pingInterval_)) {
    const std::weak_ptr<ModalWebSocketTransport> weak = weak_from_this();
    pingTimer_.start(
        *callbackQueue_, seconds(pingInterval_),
        [weak, attempt] {
          auto self = weak.lock();
          // A ping that cannot be written ends the connection in the layer below, which then
          // reports the failure; the pong itself needs no handling here.
          if (self && self->isCurrent(attempt)) {
            self->connection_->ping(nullptr);
          }
        },
        seconds(pingInterval_));
  }
  if (auto delegate = delegate_.lock()) {
    delegate->transportDidOpen(*this);
  }
}

void ModalWebSocketTransport::handleText(uint64_t attempt, std::string text) {
  if (!isCurrent(attempt)) {
    return;
  }
  if (auto delegate = delegate_.lock()) {
    delegate->transportDidReceiveText(*this, text);
  }
}

void ModalWebSocketTransport::handleData(uint64_t attempt, SharedBytes data) {
  if (!isCurrent(attempt)) {
    return;
  }
  if (auto delegate = delegate_.lock()) {
    delegate->transportDidReceiveData(*this, data);
  }
}

void ModalWebSocketTransport::handleClose(uint64_t attempt, uint16_t code,
                                          std::optional<std::string> reason) {
  if (!isCurrent(attempt)) {
    return;
  }
  // Timers stop on every current close, even when a failure was already reported and the close is
  // not forwarded.
  stopTimers();
  if (terminalEventSent_) {
    return;
  }
  terminalEventSent_ = true;
  if (auto delegate = delegate_.lock()) {
    delegate->transportDidClose(*this, code, reason);
  }
}

void ModalWebSocketTransport::handleFailure(uint64_t attempt, const net::WebSocketError& error) {
  if (!isCurrent(attempt)) {
    return;
  }
  stopTimers();
  // The failure is converted here, so a refused handshake reaches the delegate as
  // WebSocketHandshakeRefused.
  failurePath(attempt, ModalTransportError::connection(error));
}

void ModalWebSocketTransport::handleConnectTimeout(uint64_t attempt) {
  if (!isCurrent(attempt) || didOpen_ || isStopping_) {
    return;
  }
  failurePath(attempt,
              ModalTransportError::transport(ModalWebSocketTransportErrorCode::connectionTimedOut));
  // The report was posted first but runs only after this close returns; ownerClosed_ is not set
  // here, so the timeout still reaches the delegate.
  closeConnection(1001);
}

void ModalWebSocketTransport::failurePath(uint64_t attempt, ModalTransportError error) {
  // Queued, so a failure decided while closing reaches the owner after the close.
  const std::weak_ptr<ModalWebSocketTransport> weak = weak_from_this();
  callbackQueue_->post([weak, attempt, error = std::move(error)] {
    auto self = weak.lock();
    // Checked again when the posted task runs: a newer attempt, an already reported close or
    // failure, or an owner's close each drop this report.
    if (!self || self->attempt_ != attempt || self->terminalEventSent_ || self->ownerClosed_) {
      return;
    }
    self->terminalEventSent_ = true;
    if (auto delegate = self->delegate_.lock()) {
      delegate->transportDidFail(*self, error);
    }
  });
}

void ModalWebSocketTransport::stopTimers() {
  connectTimeoutTask_.cancel();
  pingTimer_.stop();
}

}  // namespace vorlane
