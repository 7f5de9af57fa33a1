#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/dispatch/executor.h"
#include "platform/net/websocket/websocket_error.h"

namespace vorlane::net {

// Incoming messages above this size end the connection (the server gets close code 1009).
inline constexpr size_t kDefaultMaxIncomingMessageBytes = size_t{16} * 1024 * 1024;

struct WebSocketRequest {
  // A ws:// or wss:// address. ws:// is used only towards this machine: an address literal in
  // 127.0.0.0/8 or ::1, or "localhost" / a name under ".localhost" that resolved to loopback.
  std::string url;
  // Extra request headers of the upgrade, in order (for example "Authorization"). Values with
  // a line break or NUL are refused before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // One deadline for name resolution, TCP connect, TLS handshake and the upgrade together.
  Duration connectTimeout = std::chrono::seconds(60);
  // SHA-256 of the DER bytes of the server's leaf certificate. When set, the pin alone decides
  // whether the server is trusted, inside certificate verification and so before the upgrade
  // request (and its headers) is written. When absent, the chain is verified against the
  // system's trust store and the certificate must match the host name.
  std::optional<std::array<uint8_t, 32>> pinnedCertificateSHA256;
  // Extra trust anchors (PEM) on top of the system's, for test servers with their own CA.
  std::vector<std::string> additionalTrustedCertificatesPEM;
  size_t maxIncomingMessageBytes = kDefaultMaxIncomingMessageBytes;
};

// Where a connection reports. Every callback runs on the owner's Executor. After open, the
// messages arrive in order; then exactly one of `closed` or `failed` ends the connection (or
// `failed` alone when it never opened). Nothing arrives after the owner's close().
struct WebSocketEvents {
  std::function<void()> opened;
  std::function<void(std::string text)> textReceived;
  std::function<void(SharedBytes data)> binaryReceived;
  // The server's close frame: its code and its reason, trimmed of white space and line breaks,
  // none when empty. A close frame without a code reports 1005.
  std::function<void(uint16_t code, std::optional<std::string> reason)> closed;
  std::function<void(const WebSocketError& error)> failed;
};

// Gets none when the message was written to the socket, else the error. Completions of one
// connection run in the order of the sends, and all of them before the connection's final
// `closed` or `failed` event.
using WebSocketSendCompletion = std::function<void(const std::optional<WebSocketError>& error)>;
// Gets the round trip from the ping request to the pong, measured on the monotonic clock.
using WebSocketPingCompletion = std::function<void(const Result<Duration, WebSocketError>& rtt)>;

// One client WebSocket connection on the process's network thread (Boost.Beast). Open it with
// open(); every method must then be called on the owner's Executor, the one given to open().
//
// Messages sent before the upgrade completes wait for it. A send or ping that fails to be written
// ends the connection, with `failed` unless a close frame or another error ends it first.
// Messages are sent unfragmented; incoming messages are limited to maxIncomingMessageBytes.
class WebSocketConnection {
 public:
  static std::unique_ptr<WebSocketConnection> open(WebSocketRequest request,
                                                   std::shared_ptr<Executor> executor,
                                                   WebSocketEvents events);

  // Same as close(1001) when close() was not called.
  ~WebSocketConnection();

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void sendText(std::string text, WebSocketSendCompletion completion = nullptr);
  void sendBinary(SharedBytes data, WebSocketSendCompletion completion = nullptr);

  // Sends a ping; the completion gets the round trip when the matching pong arrives, or an error
  // when the connection is not open or ends first.
  void ping(WebSocketPingCompletion completion);

  // The owner's end: sends a close frame with this code and no reason when open (dropping the
  // TCP connection when the server does not answer within a few seconds), or abandons the
  // attempt. No event, send completion or ping completion is delivered afterwards.
  void close(uint16_t code = 1001);

  class Core;
  struct Gate;

 private:
  WebSocketConnection(std::shared_ptr<Gate> gate, std::shared_ptr<Core> core);

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Core> core_;
};

}  // namespace vorlane::net
