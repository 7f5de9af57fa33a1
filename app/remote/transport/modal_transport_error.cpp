/*
 * Wraps each transport failure in a variant holding one of three alternatives: the transport's own
 * error code, a refused upgrade carrying its HTTP status, or the underlying connection error.
 * domain, code and description each answer by checking which alternative is held. connection()
 * moves a refused handshake out of the connection error into its own alternative, so callers can
 * detect it through handshakeRefused() alone, whatever layer produced it.
 */
#include "app/remote/transport/modal_transport_error.h"

namespace vorlane {

std::string WebSocketHandshakeRefused::description() const {
  return net::handshakeRefusedDescription(statusCode);
}

ModalTransportError ModalTransportError::transport(ModalWebSocketTransportErrorCode code) {
  return ModalTransportError(Value(code));
}

ModalTransportError ModalTransportError::handshakeRefused(int statusCode) {
  return ModalTransportError(Value(WebSocketHandshakeRefused{statusCode}));
}

ModalTransportError ModalTransportError::connection(const net::WebSocketError& error) {
  // The HTTP status travels in httpStatus; only this code is rerouted, and every other connection
  // error keeps its code and description unchanged.
  if (error.code == net::WebSocketErrorCode::handshakeRefused) {
    return handshakeRefused(error.httpStatus);
  }
  return ModalTransportError(Value(error));
}

std::string_view ModalTransportError::domain() const {
  // The indices follow the order of the alternatives in Value: 0 own code, 1 refused upgrade, 2
  // connection error. Reordering Value would change which domain each case reports.
  switch (value_.index()) {
    case 0:
      return kModalWebSocketTransportErrorDomain;
    case 1:
      return "WebSocketHandshake";
    default:
      return "WebSocket";
  }
}

int ModalTransportError::code() const {
  if (const auto* own = std::get_if<ModalWebSocketTransportErrorCode>(&value_)) {
    return static_cast<int>(*own);
  }
  if (const auto* refused = std::get_if<WebSocketHandshakeRefused>(&value_)) {
    return refused->statusCode;
  }
  // Only the connection error is left here, because the two other alternatives returned above;
  // std::get would throw if a fourth alternative were added to Value.
  return static_cast<int>(std::get<net::WebSocketError>(value_).code);
}

std::string ModalTransportError::description() const {
  if (const auto* own = std::get_if<ModalWebSocketTransportErrorCode>(&value_)) {
    switch (*own) {
      case ModalWebSocketTransportErrorCode::connectionTimedOut:
        return "WebSocket connection timed out";
      case ModalWebSocketTransportErrorCode::transportReleased:
        return "Transport released";
      case ModalWebSocketTransportErrorCode::notConnected:
        return "WebSocket not connected";
    }
    // An enumerator value outside the three named cases, such as one made by a cast, yields an
    // empty description.
    return {};
  }
  if (const auto* refused = std::get_if<WebSocketHandshakeRefused>(&value_)) {
    return refused->description();
  }
  return std::get<net::WebSocketError>(value_).description;
}

std::optional<ModalWebSocketTransportErrorCode> ModalTransportError::transportErrorCode() const {
  if (const auto* own = std::get_if<ModalWebSocketTransportErrorCode>(&value_)) {
    return *own;
  }
  return std::nullopt;
}

std::optional<WebSocketHandshakeRefused> ModalTransportError::handshakeRefused() const {
  if (const auto* refused = std::get_if<WebSocketHandshakeRefused>(&value_)) {
    return *refused;
  }
  return std::nullopt;
}

const net::WebSocketError* ModalTransportError::connectionError() const {
  return std::get_if<net::WebSocketError>(&value_);
}

}  // namespace vorlane
