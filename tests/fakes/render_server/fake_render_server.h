#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/dispatch/clock.h"
#include "tests/fakes/render_server/test_certificates.h"

// A scripted render server for tests: Boost.Beast in the test process, on an ephemeral port of
// 127.0.0.1, plain (ws://) or TLS (wss://). It records everything it receives and answers only
// what its handlers (or an installed script, see render_server_scripts.h) tell it to.
namespace vorlane::testing {

// The HTTP upgrade request as it arrived.
struct RecordedRequest {
  std::string method;
  // The request target, and its two halves at the first "?".
  std::string target;
  std::string path;
  std::optional<std::string> query;
  // Header names as sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

struct RecordedMessage {
  bool binary = false;
  Bytes data;

  std::string text() const { return std::string(data.begin(), data.end()); }
};

// One TCP connection to the server, from accept to end.
struct RecordedConnection {
  size_t index = 0;
  // TLS servers: the handshake did not complete (the client refused the certificate, say).
  bool tlsHandshakeFailed = false;
  // Present once the upgrade request arrived.
  std::optional<RecordedRequest> request;
  bool upgraded = false;
  std::vector<RecordedMessage> messages;
  // WebSocket pings from the client (each answered with a pong while the server reads).
  size_t pingsReceived = 0;
  // The client's close frame: its code (1005 when it had none) and raw reason.
  std::optional<uint16_t> closeCode;
  std::optional<std::string> closeReason;
  // The connection is over, however it ended.
  bool ended = false;
};

// What to do with an upgrade request.
struct UpgradeDecision {
  enum class Kind { accept, refuse, neverAnswer };
  Kind kind = Kind::accept;
  int status = 0;

  static UpgradeDecision accept() { return {Kind::accept, 0}; }
  // Answers with this HTTP status (and a short body), then closes.
  static UpgradeDecision refuse(int status) { return {Kind::refuse, status}; }
  // Keeps the connection open and never answers.
  static UpgradeDecision neverAnswer() { return {Kind::neverAnswer, 0}; }
};

// The server's side of one upgraded connection. Thread-safe; every action runs on the server's
// thread in the order asked.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  virtual size_t index() const = 0;
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(Bytes data) = 0;
  // A close frame with any code and any reason bytes (even invalid UTF-8), after what was
  // queued before it.
  virtual void close(uint16_t code, std::string reason = {}) = 0;
  // Stops reading: no more messages are taken and no pings answered (the TCP window fills).
  // Called from the open handler, the server never reads at all.
  virtual void stopReading() = 0;
  // From now on nothing is sent: later sends and closes are dropped (automatic pongs go on while
  // the server reads).
  virtual void goSilent() = 0;
  // Closes TCP without a close frame, after what was queued before it.
  virtual void dropConnection() = 0;
  // Writes a close frame with this code and reason and closes TCP right after, without waiting
  // for the client's answer.
  virtual void closeAndDrop(uint16_t code, std::string reason = {}) = 0;
  // Runs the work on the server's thread after the delay, while the connection lasts.
  virtual void after(Duration delay, std::function<void(ServerConnection&)> work) = 0;
};

class FakeRenderServer {
 public:
  struct Options {
    bool tls = false;
    // The TLS identity; a self-signed certificate for localhost and 127.0.0.1 when absent.
    std::optional<TestCertificate> certificate;
  };

  using UpgradeHandler = std::function<UpgradeDecision(const RecordedRequest&)>;
  using OpenHandler = std::function<void(ServerConnection&)>;
  using MessageHandler = std::function<void(ServerConnection&, const RecordedMessage&)>;

  FakeRenderServer();
  explicit FakeRenderServer(Options options);
  // Stops the server thread and drops every connection.
  ~FakeRenderServer();

  FakeRenderServer(const FakeRenderServer&) = delete;
  FakeRenderServer& operator=(const FakeRenderServer&) = delete;

  uint16_t port() const;
  bool isTLS() const;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>" (host may be replaced, e.g. localhost).
  std::string baseURL(std::string_view host = "127.0.0.1") const;
  // baseURL + pathAndQuery.
  std::string url(std::string_view pathAndQuery = "/ws", std::string_view host = "127.0.0.1") const;
  // The TLS identity in use (TLS servers only).
  const TestCertificate& certificate() const;

  // Handlers run on the server's thread, in arrival order; they must not block. Set them before
  // the client connects. Without an upgrade handler every upgrade is accepted.
  void setUpgradeHandler(UpgradeHandler handler);
  void setOpenHandler(OpenHandler handler);
  void setMessageHandler(MessageHandler handler);

  // A snapshot of every connection so far, in accept order.
  std::vector<RecordedConnection> connections() const;
  size_t acceptedCount() const;
  // Waits until the predicate over the connections holds (checked on every change), or the
  // time runs out; returns whether it held.
  bool waitFor(const std::function<bool(const std::vector<RecordedConnection>&)>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The upgraded connection with this index, to act on it from the test.
  std::shared_ptr<ServerConnection> connection(size_t index) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane::testing
