/*
 * Runs one client WebSocket connection on the shared network thread and reports to the owner on
 * the owner's executor. open() parses the address and builds a Gate holding the executor and
 * callbacks. It then creates a Session, with or without TLS, and posts start() to the network
 * thread; the public methods only post work there. A Session resolves the name, connects, runs the
 * TLS handshake when secure (checking a pin or the chain and host), sends the HTTP upgrade, then
 * reads in a loop. It keeps at most one message write and one ping write in flight. Every report
 * goes through deliver(), which drops it once ownerClosed is set. finish() is the only path to the
 * final event, and it runs at most once, guarded by terminal_.
 */
#include "platform/net/websocket/websocket_connection.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <type_traits>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/net/loopback/loopback.h"
#include "platform/net/websocket/network_thread.h"
#include "platform/net/websocket/websocket_address.h"

namespace vorlane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// How long the owner's close waits for the server's close frame before dropping TCP.
constexpr auto kCloseGrace = std::chrono::seconds(3);
// How long a failed write waits for the read side to report how the connection ended (a close
// frame explains more than a broken pipe) before the write error ends it.
constexpr auto kWriteFailureGrace = std::chrono::seconds(2);
constexpr size_t kWriteBufferBytes = 64 * 1024;

// Accepts visible ASCII (0x21..0x7e) except the separators in the list, so "X-Token" passes and
// "Bad Name" fails at the space. The range test also rules out NUL before strchr, which would
// otherwise match the list's terminator.
bool isHeaderNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// A name must be one or more token characters. A value may be empty and hold anything except CR,
// LF and NUL, which could end the header line and start a new one in the upgrade request.
bool isValidHeader(const std::pair<std::string, std::string>& header) {
  if (header.first.empty()) {
    return false;
  }
  for (char c : header.first) {
    if (!isHeaderNameChar(c)) {
      return false;
    }
  }
  for (char c : header.second) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return false;
    }
  }
  return true;
}

// Passes the raw socket address to the shared loopback check, so resolved endpoints and literal
// ones are judged by the same rule.
bool isLoopbackEndpoint(const tcp::endpoint& endpoint) {
  return isLoopbackSocketAddress(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

// Returns none for a reason that is not valid UTF-8 or is blank once trimmed; "  going away\r\n"
// becomes "going away".
std::optional<std::string> closeReasonText(std::string_view raw) {
  if (!isValidUtf8(raw)) {
    return std::nullopt;
  }
  std::string text = trimmed(raw);
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

// i2d_X509 allocates the DER buffer, which is freed before the result is checked, so failing paths
// do not leak. Returns none for a null certificate, a failed encoding, or a digest that is not 32
// bytes.
std::optional<std::array<uint8_t, 32>> leafDigest(X509* certificate) {
  if (certificate == nullptr) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0 || der == nullptr) {
    return std::nullopt;
  }
  std::array<uint8_t, 32> digest{};
  unsigned int digestLength = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest.data(), &digestLength,
                             EVP_sha256(), nullptr) == 1 &&
                  digestLength == digest.size();
  OPENSSL_free(der);
  if (!ok) {
    return std::nullopt;
  }
  return digest;
}

// One queued message: text is used when binary is false and data when it is true. complete() takes
// the completion out, so it runs at most once.
struct Outgoing {
  bool binary = false;
  std::string text;
  SharedBytes data;
  WebSocketSendCompletion completion;
};

// id is also the ping's payload, and requestedAt is where the round trip starts.
struct PendingPing {
  uint64_t id = 0;
  std::chrono::steady_clock::time_point requestedAt;
  WebSocketPingCompletion completion;
};

}  // namespace

// The owner's side: where events go, and whether the owner still wants them. `ownerClosed` is
// set on the owner's executor and read there before every delivery, so nothing slips through
// after close(); it is atomic only because the handle may be destroyed on another thread.
struct WebSocketConnection::Gate {
  std::shared_ptr<Executor> executor;
  WebSocketEvents events;
  std::atomic<bool> ownerClosed{false};
};

namespace {

using Gate = WebSocketConnection::Gate;

// The lambda holds the Gate by shared pointer, so it outlives the handle. ownerClosed is tested
// when the work runs on the executor, so work posted before close() but run after it is dropped.
void deliver(const std::shared_ptr<Gate>& gate, std::function<void(Gate&)> work) {
  gate->executor->post([gate, work = std::move(work)] {
    if (!gate->ownerClosed.load()) {
      work(*gate);
    }
  });
}

}  // namespace

// The network side; every member function runs on the network thread.
class WebSocketConnection::Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  virtual void start() = 0;
  virtual void send(Outgoing message) = 0;
  virtual void ping(WebSocketPingCompletion completion) = 0;
  virtual void close(uint16_t code) = 0;
};

namespace {

// Secure picks a TLS stream or a bare socket at compile time. A plain session refuses any target
// off this machine in three places: start(), onResolved() and connectTo().
template <bool Secure>
class Session final : public WebSocketConnection::Core {
 public:
  using NextLayer = std::conditional_t<Secure, beast::ssl_stream<tcp::socket>, tcp::socket>;
  using Stream = websocket::stream<NextLayer>;

  // Initialisation order matters: request_ is set before makeTlsContext() reads it, and tls_ is
  // declared before ws_ because makeStream() dereferences it.
  Session(WebSocketRequest request, std::optional<WebSocketAddress> address,
          std::shared_ptr<Gate> gate)
      : request_(std::move(request)),
        address_(std::move(address)),
        gate_(std::move(gate)),
        context_(NetworkThread::shared().context()),
        tls_(makeTlsContext()),
        ws_(makeStream()),
        resolver_(context_),
        connectTimer_(context_),
        closeTimer_(context_),
        writeFailureTimer_(context_) {}

  // The address, the headers and the clear-text rule are checked before any I/O. The connect timer
  // then covers resolve, connect, TLS and upgrade together.
  void start() override {
    if (!address_) {
      fail(makeWebSocketError(WebSocketErrorCode::invalidAddress));
      return;
    }
    for (const auto& header : request_.headers) {
      if (!isValidHeader(header)) {
        fail(makeWebSocketError(WebSocketErrorCode::invalidHeader));
        return;
      }
    }
    // Decided before any packet leaves: a plain connection never goes to another machine.
    if (!Secure && classifyClearTextHost(address_->host) == ClearTextHost::other) {
      fail(makeWebSocketError(WebSocketErrorCode::insecureAddress));
      return;
    }
    connectTimer_.expires_after(request_.connectTimeout);
    connectTimer_.async_wait([self = shared()](const beast::error_code& ec) {
      // The phase test guards an expiry already queued when onUpgraded() cancelled the timer.
      if (!ec && !self->terminal_ && self->phase_ == Phase::connecting) {
        self->fail(makeWebSocketError(WebSocketErrorCode::timedOut));
      }
    });
    if (address_->hostIsAddressLiteral) {
      beast::error_code ec;
      // A host flagged as a literal that still fails to parse is reported as invalidAddress rather
      // than being resolved.
      const auto ip = asio::ip::make_address(address_->host, ec);
      if (ec) {
        fail(makeWebSocketError(WebSocketErrorCode::invalidAddress));
        return;
      }
      connectTo({tcp::endpoint(ip, address_->port)});
      return;
    }
    // The port goes to the resolver as a decimal service string; 8443 becomes "8443".
    resolver_.async_resolve(
        address_->host, formatInt(address_->port),
        [self = shared()](const beast::error_code& ec, tcp::resolver::results_type results) {
          self->onResolved(ec, std::move(results));
        });
  }

  // After the owner's close the message is dropped with no completion. After the final event it
  // completes with notConnected. Before the upgrade it waits in queue_, and onUpgraded() drains
  // it.
  void send(Outgoing message) override {
    if (ownerClosing_) {
      return;
    }
    if (terminal_) {
      complete(message, makeWebSocketError(WebSocketErrorCode::notConnected));
      return;
    }
    queue_.push_back(std::move(message));
    pumpWrites();
  }

  // Unlike send, a ping before the upgrade fails at once instead of waiting.
  void ping(WebSocketPingCompletion completion) override {
    if (ownerClosing_) {
      return;
    }
    if (terminal_ || phase_ != Phase::open) {
      if (completion) {
        deliver(gate_, [completion = std::move(completion)](Gate&) {
          completion(vorlane::fail(makeWebSocketError(WebSocketErrorCode::notConnected)));
        });
      }
      return;
    }
    // Ids start at 1, which onPong() relies on when it ignores ids of zero or below.
    const uint64_t id = ++lastPingId_;
    pings_.push_back({id, std::chrono::steady_clock::now(), std::move(completion)});
    pingsToWrite_.push_back(id);
    pumpPings();
  }

  // wasOpen is read before terminal_ is set. Pending pings are cleared without completion, since
  // the owner hears nothing more.
  void close(uint16_t code) override {
    if (ownerClosing_) {
      return;
    }
    ownerClosing_ = true;
    const bool wasOpen = phase_ == Phase::open && !terminal_;
    terminal_ = true;
    cancelTimers();
    resolver_.cancel();
    // The owner hears nothing more; keep only the message being written (its buffer is in use).
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    pings_.clear();
    pingsToWrite_.clear();
    // Closing the socket aborts any resolve, connect or handshake in flight; their handlers then
    // see terminal_ and return.
    if (!wasOpen) {
      closeSocket();
      return;
    }
    // Whichever comes first, the server's answer or this timer, closes the socket; the async_close
    // handler cancels the timer.
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([self = shared()](const beast::error_code& ec) {
      if (!ec) {
        self->closeSocket();
      }
    });
    ws_.async_close(websocket::close_reason(code), [self = shared()](const beast::error_code&) {
      self->closeTimer_.cancel();
      self->closeSocket();
    });
  }

 private:
  enum class Phase { connecting, open };

  // Handlers capture this pointer so the Session stays alive until its pending operations finish.
  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }

  // Disabling SSLv2 through TLS 1.1 leaves TLS 1.2 and later. Errors are collected in ec but never
  // checked, so a PEM that fails to load is skipped while the others are still added.
  std::unique_ptr<ssl::context> makeTlsContext() {
    if constexpr (!Secure) {
      return nullptr;
    } else {
      auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
      // A missing system store leaves only the extra anchors; verification then fails closed.
      context->set_default_verify_paths(ec);
      for (const auto& pem : request_.additionalTrustedCertificatesPEM) {
        context->add_certificate_authority(asio::buffer(pem), ec);
      }
      return context;
    }
  }

  // The TLS stream needs the context, so tls_ must be non-null whenever Secure is true.
  Stream makeStream() {
    if constexpr (Secure) {
      return Stream(context_, *tls_);
    } else {
      return Stream(context_);
    }
  }

  // The TCP socket under both the TLS and WebSocket layers.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Closing the socket ends the pending reads and writes on it, whose handlers then run with an
  // error.
  void closeSocket() {
    beast::error_code ignored;
    socket().close(ignored);
  }

  // closeTimer_ is left out because close() arms it after calling this.
  void cancelTimers() {
    connectTimer_.cancel();
    writeFailureTimer_.cancel();
  }

  void onResolved(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (terminal_) {
      return;
    }
    if (ec) {
      fail(makeWebSocketError(WebSocketErrorCode::resolveFailed, ec.message()));
      return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      // A plain connection goes only to addresses that stay on this machine, whatever the name
      // resolved to.
      if (Secure || isLoopbackEndpoint(entry.endpoint())) {
        endpoints.push_back(entry.endpoint());
      }
    }
    if (endpoints.empty()) {
      fail(makeWebSocketError(Secure ? WebSocketErrorCode::resolveFailed
                                     : WebSocketErrorCode::insecureAddress));
      return;
    }
    connectTo(std::move(endpoints));
  }

  // This check repeats the filter so that the address-literal path gets it too. async_connect
  // tries the endpoints in order until one connects.
  void connectTo(std::vector<tcp::endpoint> endpoints) {
    if (!Secure) {
      for (const auto& endpoint : endpoints) {
        if (!isLoopbackEndpoint(endpoint)) {
          fail(makeWebSocketError(WebSocketErrorCode::insecureAddress));
          return;
        }
      }
    }
    asio::async_connect(socket(), endpoints,
                        [self = shared()](const beast::error_code& ec, const tcp::endpoint&) {
                          self->onConnected(ec);
                        });
  }

  void onConnected(const beast::error_code& ec) {
    if (terminal_) {
      return;
    }
    if (ec) {
      fail(makeWebSocketError(WebSocketErrorCode::connectFailed, ec.message()));
      return;
    }
    beast::error_code ignored;
    // Disabling Nagle keeps small frames from being held back; a failure here is ignored.
    socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (Secure) {
      startTls();
    } else {
      upgrade();
    }
  }

  // SNI is sent only for names. With a pin, no host or IP check is set, because the pin replaces
  // chain and name checks.
  void startTls() {
    auto& tlsStream = ws_.next_layer();
    SSL* handle = tlsStream.native_handle();
    if (!address_->hostIsAddressLiteral) {
      SSL_set_tlsext_host_name(handle, address_->host.c_str());
    }
    if (!request_.pinnedCertificateSHA256) {
      X509_VERIFY_PARAM* parameters = SSL_get0_param(handle);
      // Rejects partial wildcards such as "w*.example.com"; only a whole-label "*" matches.
      X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (address_->hostIsAddressLiteral) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, address_->host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(parameters, address_->host.c_str(), 0);
      }
    }
    beast::error_code ignored;
    tlsStream.set_verify_mode(ssl::verify_peer, ignored);
    // The callback runs inside the handshake, on this thread, while this session is alive.
    tlsStream.set_verify_callback(
        [this](bool preverified, ssl::verify_context& context) {
          return verifyCertificate(preverified, context);
        },
        ignored);
    tlsStream.async_handshake(
        ssl::stream_base::client,
        [self = shared()](const beast::error_code& ec) { self->onTlsHandshake(ec); });
  }

  // With a pin, the leaf's digest alone decides, and failing here aborts the handshake before
  // the upgrade request is written. Without one, OpenSSL's verdict (chain to a trusted root,
  // validity, host name) stands.
  bool verifyCertificate(bool preverified, ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    if (request_.pinnedCertificateSHA256) {
      // Certificates above the leaf are accepted whatever their errors; with a pin, only the leaf
      // at depth 0 is compared.
      if (X509_STORE_CTX_get_error_depth(store) > 0) {
        return true;
      }
      const auto digest = leafDigest(X509_STORE_CTX_get_current_cert(store));
      if (digest && *digest == *request_.pinnedCertificateSHA256) {
        return true;
      }
      pinMismatch_ = true;
      return false;
    }
    // Only the first failure's text is kept, since later depths often fail as a consequence of it.
    if (!preverified && verifyFailure_.empty()) {
      verifyFailure_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return preverified;
  }

  // pinMismatch_ is tested before ec because the handshake aborted by the callback also yields an
  // error, and the specific code is more useful.
  void onTlsHandshake(const beast::error_code& ec) {
    if (terminal_) {
      return;
    }
    if (pinMismatch_) {
      fail(makeWebSocketError(WebSocketErrorCode::certificatePinMismatch));
      return;
    }
    if (ec) {
      fail(makeWebSocketError(
          WebSocketErrorCode::tlsFailed,
          verifyFailure_.empty() ? ec.message() : "certificate verify failed: " + verifyFailure_));
      return;
    }
    if constexpr (Secure) {
      if (request_.pinnedCertificateSHA256) {
        // The verify callback has already decided; this only guards against a handshake that
        // completed without consulting it.
        X509* peer = SSL_get1_peer_certificate(ws_.next_layer().native_handle());
        const auto digest = leafDigest(peer);
        X509_free(peer);
        if (!digest || *digest != *request_.pinnedCertificateSHA256) {
          fail(makeWebSocketError(WebSocketErrorCode::certificatePinMismatch));
          return;
        }
      }
    }
    upgrade();
  }

  // The decorator holds its own copy of the headers. set() replaces a field of the same name, so a
  // name given twice keeps only its last value.
  void upgrade() {
    auto headers = request_.headers;
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& upgradeRequest) {
          for (const auto& [name, value] : headers) {
            upgradeRequest.set(name, value);
          }
        }));
    // A larger message ends the read with message_too_big, which readError() maps.
    ws_.read_message_max(request_.maxIncomingMessageBytes);
    // Each message goes out as one frame.
    ws_.auto_fragment(false);
    // Client frames are masked through this buffer, one socket write per buffer's worth: the
    // default 4 KiB would cost a 100 KB frame some 25 writes.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        // Pongs carry the id of the ping they answer.
        onPong(payload);
      } else if (kind == websocket::frame_type::close) {
        // Remembered here: when the peer drops TCP right after its close frame, the read ends
        // with the failed answer's error, yet the connection ended with that close.
        serverClosed_ = true;
      }
    });
    // hostHeader fills the Host header and target the request line.
    ws_.async_handshake(upgradeResponse_, address_->hostHeader, address_->target,
                        [self = shared()](const beast::error_code& ec) { self->onUpgraded(ec); });
  }

  // A declined upgrade reports the HTTP status, for example 401. After success the response is
  // cleared, since it is only needed for that report.
  void onUpgraded(const beast::error_code& ec) {
    if (terminal_) {
      return;
    }
    if (ec == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(upgradeResponse_.result_int());
      auto error = makeWebSocketError(WebSocketErrorCode::handshakeRefused,
                                      handshakeRefusedDescription(status));
      error.httpStatus = status;
      fail(std::move(error));
      return;
    }
    if (ec) {
      fail(makeWebSocketError(WebSocketErrorCode::handshakeFailed, ec.message()));
      return;
    }
    upgradeResponse_ = {};
    connectTimer_.cancel();
    phase_ = Phase::open;
    // opened is posted before the first read, so it reaches the owner before any message.
    // pumpWrites() then flushes the sends queued while connecting.
    deliver(gate_, [](Gate& gate) {
      if (gate.events.opened) {
        gate.events.opened();
      }
    });
    readNext();
    pumpWrites();
  }

  void readNext() {
    ws_.async_read(readBuffer_,
                   [self = shared()](const beast::error_code& ec, size_t) { self->onRead(ec); });
  }

  void onRead(const beast::error_code& ec) {
    if (terminal_) {
      return;
    }
    // serverClosed_ covers a close frame followed by a dropped connection, whose read ends with a
    // different error.
    if (ec == websocket::error::closed || serverClosed_) {
      const auto& reason = ws_.reason();
      const uint16_t code = reason.code == websocket::close_code::none
                                ? uint16_t{1005}
                                : static_cast<uint16_t>(reason.code);
      finish(Final{code,
                   closeReasonText(std::string_view(reason.reason.data(), reason.reason.size())),
                   std::nullopt});
      return;
    }
    if (ec) {
      fail(readError(ec));
      return;
    }
    // The payload is copied out before consume() because the buffer is reused by the next read.
    const auto data = readBuffer_.cdata();
    if (ws_.got_text()) {
      std::string text(static_cast<const char*>(data.data()), data.size());
      deliver(gate_, [text = std::move(text)](Gate& gate) mutable {
        if (gate.events.textReceived) {
          gate.events.textReceived(std::move(text));
        }
      });
    } else {
      const auto* bytes = static_cast<const uint8_t*>(data.data());
      auto payload = std::make_shared<const Bytes>(bytes, bytes + data.size());
      deliver(gate_, [payload = std::move(payload)](Gate& gate) {
        if (gate.events.binaryReceived) {
          gate.events.binaryReceived(payload);
        }
      });
    }
    readBuffer_.consume(readBuffer_.size());
    readNext();
  }

  // Maps a read error to messageTooBig, protocolError, or connectionLost for everything else.
  WebSocketError readError(const beast::error_code& ec) const {
    if (ec == websocket::error::message_too_big) {
      return makeWebSocketError(
          WebSocketErrorCode::messageTooBig,
          "over " + formatInt(static_cast<int64_t>(request_.maxIncomingMessageBytes)) + " bytes");
    }
    if (ec == websocket::condition::protocol_violation) {
      return makeWebSocketError(WebSocketErrorCode::protocolError, ec.message());
    }
    return makeWebSocketError(WebSocketErrorCode::connectionLost, ec.message());
  }

  // Only one message write is in flight. The buffer points into queue_.front(), which stays put
  // while later messages are pushed to the back and only the front is popped.
  void pumpWrites() {
    if (phase_ != Phase::open || terminal_ || writing_ || writeBroken_ || queue_.empty()) {
      return;
    }
    writing_ = true;
    const Outgoing& message = queue_.front();
    ws_.binary(message.binary);
    const auto buffer = message.binary ? asio::buffer(*message.data) : asio::buffer(message.text);
    ws_.async_write(
        buffer, [self = shared()](const beast::error_code& ec, size_t) { self->onWritten(ec); });
  }

  // The written message is popped here on every path. On error it completes with the error; the
  // messages behind it stay queued, writeBroken_ stops them, and finish() completes them later.
  void onWritten(const beast::error_code& ec) {
    writing_ = false;
    Outgoing message = std::move(queue_.front());
    queue_.pop_front();
    if (ownerClosing_) {
      return;
    }
    if (ec) {
      const auto error = makeWebSocketError(WebSocketErrorCode::connectionLost, ec.message());
      complete(message, error);
      writeFailed(error);
      return;
    }
    complete(message, std::nullopt);
    pumpWrites();
  }

  // One ping write is in flight at a time; the payload is the decimal id, so id 12 is sent as
  // "12".
  void pumpPings() {
    if (phase_ != Phase::open || terminal_ || pingWriting_ || writeBroken_ ||
        pingsToWrite_.empty()) {
      return;
    }
    pingWriting_ = true;
    const std::string payload = formatUInt(pingsToWrite_.front());
    pingsToWrite_.pop_front();
    ws_.async_ping(
        websocket::ping_data(payload.c_str()), [self = shared()](const beast::error_code& ec) {
          self->pingWriting_ = false;
          if (self->ownerClosing_) {
            return;
          }
          if (ec) {
            self->writeFailed(makeWebSocketError(WebSocketErrorCode::connectionLost, ec.message()));
            return;
          }
          self->pumpPings();
        });
  }

  // Payloads that are not a positive number, such as an unsolicited pong, are ignored.
  void onPong(beast::string_view payload) {
    if (terminal_) {
      return;
    }
    const auto answered = parseInt64(std::string_view(payload.data(), payload.size()));
    if (!answered || *answered <= 0) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A pong answers its ping and any earlier one still waiting (a peer may answer only the
    // latest of several).
    while (!pings_.empty() && pings_.front().id <= static_cast<uint64_t>(*answered)) {
      PendingPing ping = std::move(pings_.front());
      pings_.pop_front();
      if (ping.completion) {
        const Duration rtt = std::chrono::duration_cast<Duration>(now - ping.requestedAt);
        deliver(gate_, [completion = std::move(ping.completion), rtt](Gate&) {
          completion(Result<Duration, WebSocketError>(rtt));
        });
      }
    }
  }

  // writeBroken_ stops further writes and pings at once. The timer fails the connection after the
  // grace period unless the read side reaches finish() first.
  void writeFailed(const WebSocketError& error) {
    if (terminal_ || writeBroken_) {
      return;
    }
    writeBroken_ = true;
    writeFailureTimer_.expires_after(kWriteFailureGrace);
    writeFailureTimer_.async_wait([self = shared(), error](const beast::error_code& ec) {
      if (!ec && !self->terminal_) {
        self->fail(error);
      }
    });
  }

  // The completion is moved out and then set to null explicitly, because a moved-from
  // std::function is left in an unspecified state. That way a later call for the same message does
  // nothing.
  void complete(Outgoing& message, const std::optional<WebSocketError>& error) {
    if (!message.completion) {
      return;
    }
    deliver(gate_,
            [completion = std::move(message.completion), error](Gate&) { completion(error); });
    message.completion = nullptr;
  }

  // A set error means the owner gets failed; otherwise closed, with code and reason.
  struct Final {
    uint16_t code = 0;
    std::optional<std::string> reason;
    std::optional<WebSocketError> error;
  };

  void fail(WebSocketError error) { finish(Final{0, std::nullopt, std::move(error)}); }

  // Ends the connection once: every outstanding send completes (with an error) first, then the
  // owner gets the one final event, then waiting pings fail.
  void finish(Final final) {
    if (terminal_) {
      return;
    }
    terminal_ = true;
    cancelTimers();
    resolver_.cancel();
    const auto notConnected = makeWebSocketError(WebSocketErrorCode::notConnected);
    // The message in flight also completes here. When its write later returns, onWritten() finds
    // no completion, and writeFailed() stops at terminal_.
    for (auto& message : queue_) {
      complete(message, final.error ? *final.error : notConnected);
    }
    // Keep only the message being written: its buffer is in use until the write returns.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    deliver(gate_, [final = std::move(final)](Gate& gate) {
      if (final.error) {
        if (gate.events.failed) {
          gate.events.failed(*final.error);
        }
      } else if (gate.events.closed) {
        gate.events.closed(final.code, final.reason);
      }
    });
    // Pings fail after the final event is posted, matching the order stated above finish().
    for (auto& ping : pings_) {
      if (ping.completion) {
        deliver(gate_, [completion = std::move(ping.completion), notConnected](Gate&) {
          completion(vorlane::fail(notConnected));
        });
      }
    }
    pings_.clear();
    pingsToWrite_.clear();
    // Closing the socket aborts the pending read and any write still in flight.
    closeSocket();
  }

  WebSocketRequest request_;
  std::optional<WebSocketAddress> address_;
  std::shared_ptr<Gate> gate_;
  asio::io_context& context_;
  std::unique_ptr<ssl::context> tls_;
  // Must stay declared after tls_, which makeStream() uses.
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer connectTimer_;
  asio::steady_timer closeTimer_;
  asio::steady_timer writeFailureTimer_;
  websocket::response_type upgradeResponse_;
  beast::flat_buffer readBuffer_;

  Phase phase_ = Phase::connecting;
  // The final event has been decided (or the owner closed): nothing else is reported.
  bool terminal_ = false;
  // The owner has called close(): sends and pings are dropped with no completion.
  bool ownerClosing_ = false;
  bool writing_ = false;
  // A write or ping has failed: nothing more is written while the grace timer runs.
  bool writeBroken_ = false;
  bool pingWriting_ = false;
  bool pinMismatch_ = false;
  // Set by the control callback when the peer's close frame is read.
  bool serverClosed_ = false;
  std::string verifyFailure_;
  // Front is the message being written while writing_ is set.
  std::deque<Outgoing> queue_;
  std::deque<PendingPing> pings_;
  // Ids waiting for pumpPings(); pings_ keeps every ping not yet answered, whether written or not.
  std::deque<uint64_t> pingsToWrite_;
  uint64_t lastPingId_ = 0;
};

// All Session methods are reached through this, so they run on the network thread.
template <class Work>
void onNetworkThread(Work work) {
  asio::post(NetworkThread::shared().context(), std::move(work));
}

}  // namespace

// An address that fails to parse still gets a plain Session, so start() reports invalidAddress
// through failed instead of open() returning null.
std::unique_ptr<WebSocketConnection> WebSocketConnection::open(WebSocketRequest request,
                                                               std::shared_ptr<Executor> executor,
                                                               WebSocketEvents events) {
  VORLANE_CHECK(executor != nullptr, "a WebSocket connection needs an executor for its events");
  auto gate = std::make_shared<Gate>();
  gate->executor = std::move(executor);
  gate->events = std::move(events);
  auto address = parseWebSocketAddress(request.url);
  std::shared_ptr<Core> core;
  if (address && address->secure) {
    core = std::make_shared<Session<true>>(std::move(request), std::move(address), gate);
  } else {
    core = std::make_shared<Session<false>>(std::move(request), std::move(address), gate);
  }
  onNetworkThread([core] { core->start(); });
  return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(gate, core));
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Gate> gate, std::shared_ptr<Core> core)
    : gate_(std::move(gate)), core_(std::move(core)) {}

// A no-op when close() was already called, because ownerClosed is exchanged there.
WebSocketConnection::~WebSocketConnection() {
  close(1001);
}

// The lambda holds the Core by shared pointer, so the Session lives on after the handle is
// destroyed.
void WebSocketConnection::sendText(std::string text, WebSocketSendCompletion completion) {
  Outgoing message;
  message.binary = false;
  message.text = std::move(text);
  message.completion = std::move(completion);
  onNetworkThread(
      [core = core_, message = std::move(message)]() mutable { core->send(std::move(message)); });
}

void WebSocketConnection::sendBinary(SharedBytes data, WebSocketSendCompletion completion) {
  Outgoing message;
  message.binary = true;
  // A null pointer becomes an empty payload, so pumpWrites() can always dereference data.
  message.data = data ? std::move(data) : std::make_shared<const Bytes>();
  message.completion = std::move(completion);
  onNetworkThread(
      [core = core_, message = std::move(message)]() mutable { core->send(std::move(message)); });
}

void WebSocketConnection::ping(WebSocketPingCompletion completion) {
  onNetworkThread([core = core_, completion = std::move(completion)]() mutable {
    core->ping(std::move(completion));
  });
}

// The flag is set at once, so events already posted but not yet run are dropped. The exchange
// makes a second close, or the destructor after close(), do nothing.
void WebSocketConnection::close(uint16_t code) {
  if (gate_->ownerClosed.exchange(true)) {
    return;
  }
  onNetworkThread([core = core_, code] { core->close(code); });
}

}  // namespace vorlane::net
