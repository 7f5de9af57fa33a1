#pragma once

#include <string>

namespace vorlane::net {

// Why a WebSocket connection, a send or a ping failed.
enum class WebSocketErrorCode {
  invalidAddress,          // not a ws:// or wss:// address with a host
  insecureAddress,         // ws:// to a host that is not this machine
  invalidHeader,           // a request header with a line break or NUL
  resolveFailed,           // the host name did not resolve
  connectFailed,           // TCP connect failed
  tlsFailed,               // TLS handshake failed (certificate chain, host name, protocol)
  certificatePinMismatch,  // the leaf certificate is not the pinned one
  handshakeRefused,        // the upgrade got an HTTP status other than 101
  handshakeFailed,         // the upgrade failed for another reason (bad accept key, bad response)
  timedOut,                // the connect deadline passed before the upgrade completed
  connectionLost,          // the network connection broke after opening
  protocolError,           // the server broke the WebSocket protocol
  messageTooBig,           // an incoming message went over the size limit
  notConnected,            // a send or ping on a connection that is not open
};

struct WebSocketError {
  WebSocketErrorCode code = WebSocketErrorCode::connectionLost;
  // One English sentence fit for a person; never holds a header value or a URL query.
  std::string description;
  // The refused upgrade's HTTP status (handshakeRefused only), else 0.
  int httpStatus = 0;

  bool operator==(const WebSocketError&) const = default;
};

// "The server refused the WebSocket handshake (HTTP <status>)".
std::string handshakeRefusedDescription(int httpStatus);

WebSocketError makeWebSocketError(WebSocketErrorCode code, std::string detail = {});

}  // namespace vorlane::net
