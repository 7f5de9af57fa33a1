/*
 * Builds the WebSocketError values reported for failed connections, sends and pings.
 * makeWebSocketError pairs each code with a fixed English sentence and, for some codes, appends
 * the caller's detail. handshakeRefusedDescription builds the complete sentence for a refused
 * upgrade. httpStatus is never set here, so it stays 0 unless the caller fills it in.
 */
#include "platform/net/websocket/websocket_error.h"

#include "platform/base/numbers.h"

namespace vorlane::net {

std::string handshakeRefusedDescription(int httpStatus) {
  // The result is a complete sentence with no prefix, so it can be passed as the detail that
  // makeWebSocketError stores verbatim for handshakeRefused.
  return "The server refused the WebSocket handshake (HTTP " + formatInt(httpStatus) + ")";
}

namespace {

// `text` is taken by value, so appending changes only the copy. An empty detail returns the
// sentence unchanged. For example, ("Could not connect to the server", "connection refused") gives
// "Could not connect to the server: connection refused".
std::string withDetail(std::string text, const std::string& detail) {
  if (!detail.empty()) {
    text += ": " + detail;
  }
  return text;
}

}  // namespace

WebSocketError makeWebSocketError(WebSocketErrorCode code, std::string detail) {
  WebSocketError error;
  error.code = code;
  // Five codes ignore `detail` entirely: insecureAddress, invalidHeader, certificatePinMismatch,
  // timedOut and notConnected. The description is left empty for a code with no case below.
  switch (code) {
    case WebSocketErrorCode::invalidAddress:
      error.description = withDetail("The WebSocket address is not valid", detail);
      break;
    case WebSocketErrorCode::insecureAddress:
      error.description =
          "An unencrypted (ws://) connection is allowed only to this computer; use a wss:// "
          "address";
      break;
    case WebSocketErrorCode::invalidHeader:
      error.description = "A WebSocket request header holds a line break or a NUL character";
      break;
    case WebSocketErrorCode::resolveFailed:
      error.description = withDetail("The server’s host name could not be found", detail);
      break;
    case WebSocketErrorCode::connectFailed:
      error.description = withDetail("Could not connect to the server", detail);
      break;
    case WebSocketErrorCode::tlsFailed:
      error.description = withDetail("A secure connection to the server could not be made", detail);
      break;
    case WebSocketErrorCode::certificatePinMismatch:
      error.description = "The server’s certificate does not match the pinned certificate";
      break;
    // Unlike the other cases, no fixed sentence is prepended, so an empty detail leaves the
    // description empty.
    case WebSocketErrorCode::handshakeRefused:
      // The caller sets the status and the text.
      error.description = detail;
      break;
    case WebSocketErrorCode::handshakeFailed:
      error.description = withDetail("The WebSocket handshake failed", detail);
      break;
    case WebSocketErrorCode::timedOut:
      error.description = "The request timed out";
      break;
    case WebSocketErrorCode::connectionLost:
      error.description = withDetail("The network connection was lost", detail);
      break;
    case WebSocketErrorCode::protocolError:
      error.description = withDetail("The server broke the WebSocket protocol", detail);
      break;
    case WebSocketErrorCode::messageTooBig:
      error.description = withDetail("The server sent a message that is too large", detail);
      break;
    case WebSocketErrorCode::notConnected:
      error.description = "The WebSocket connection is not open";
      break;
  }
  return error;
}

}  // namespace vorlane::net
