#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/net/websocket/websocket_error.h"

namespace vorlane {

// The upgrade request got an HTTP answer whose status is not 101.
struct WebSocketHandshakeRefused {
  int statusCode = 0;

  // "The server refused the WebSocket handshake (HTTP <status>)".
  std::string description() const;
  bool operator==(const WebSocketHandshakeRefused&) const = default;
};

// The errors the transport makes itself, in the domain kModalWebSocketTransportErrorDomain.
inline constexpr std::string_view kModalWebSocketTransportErrorDomain = "ModalWebSocketTransport";
enum class ModalWebSocketTransportErrorCode : int {
  connectionTimedOut = -1001,  // "WebSocket connection timed out"
  transportReleased = -2,      // "Transport released"
  notConnected = -3,           // "WebSocket not connected"
};

// Everything a transport reports as a failure: its own errors, a refused upgrade, or an error of
// the connection underneath (network, TLS, certificate pin, protocol).
class ModalTransportError {
 public:
  static ModalTransportError transport(ModalWebSocketTransportErrorCode code);
  static ModalTransportError handshakeRefused(int statusCode);
  // A refused upgrade becomes a WebSocketHandshakeRefused; anything else stays as it is.
  static ModalTransportError connection(const net::WebSocketError& error);

  // kModalWebSocketTransportErrorDomain for the transport's own errors, "WebSocketHandshake" for
  // a refused upgrade, "WebSocket" for errors of the connection.
  std::string_view domain() const;
  // The own error's code, the refused upgrade's HTTP status, or the connection error's code.
  int code() const;
  // The user-facing text.
  std::string description() const;

  std::optional<ModalWebSocketTransportErrorCode> transportErrorCode() const;
  std::optional<WebSocketHandshakeRefused> handshakeRefused() const;
  const net::WebSocketError* connectionError() const;

  bool operator==(const ModalTransportError&) const = default;

 private:
  using Value = std::variant<ModalWebSocketTransportErrorCode, WebSocketHandshakeRefused,
                             net::WebSocketError>;
  explicit ModalTransportError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vorlane
