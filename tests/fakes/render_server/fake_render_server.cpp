#include "tests/fakes/render_server/fake_render_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Returns the first matching value in the order the fields arrived.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) {
    if (equalsIgnoringAsciiCase(header.first, name)) {
      ++count;
    }
  }
  return count;
}

namespace {

// Lets Impl keep secure and plain sessions in one map and shut them down alike.
class SessionBase : public ServerConnection {
 public:
  virtual void start() = 0;
  // Ends the connection for the server's shutdown; runs on the server thread.
  virtual void shutdown() = 0;
  virtual bool isUpgraded() const = 0;
};

}  // namespace

class FakeRenderServer::Impl {
 public:
  // The constructor binds, arms the first accept and starts the server thread, so the port is
  // known and connections are served once it returns.
  explicit Impl(Options options) : options_(std::move(options)), acceptor_(io_) {
    if (options_.tls) {
      if (!options_.certificate) {
        // When TLS is asked for without a certificate, one is generated and stored in options_,
        // which certificate() later returns.
        options_.certificate = makeSelfSignedCertificate();
      }
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(options_.certificate->certificatePEM));
      tls_->use_private_key(asio::buffer(options_.certificate->privateKeyPEM), ssl::context::pem);
    }
    // Port 0 makes the OS pick a free port; local_endpoint() then reports it.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, so the first run() already has an accept pending.
    accept();
    finished_ = finishedPromise_.get_future();
    thread_ = std::thread([this] {
      io_.run();
      // Completes only after run() returns, letting the destructor wait with a bound instead of
      // joining blindly.
      finishedPromise_.set_value();
    });
  }

  // Closing the acceptor and every session happens on the server thread, which owns those sockets.
  ~Impl() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      std::map<size_t, std::shared_ptr<SessionBase>> sessions;
      {
        std::lock_guard lock(mutex_);
        // A copy is iterated because each shutdown() ends the session, and end() takes mutex_ and
        // erases from sessions_.
        sessions = sessions_;
      }
      for (auto& [index, session] : sessions) {
        session->shutdown();
      }
    });
    // Dropping the work guard lets run() return once no handlers are left.
    work_.reset();
    // Everything ends once its sockets are closed; the stop is only a backstop.
    if (finished_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      io_.stop();
    }
    thread_.join();
    // Releases any session still registered after the thread has stopped.
    sessions_.clear();
  }

  uint16_t port() const { return port_; }
  const Options& options() const { return options_; }
  asio::io_context& io() { return io_; }
  ssl::context& tls() { return *tls_; }

  // --- Records (server thread writes, any thread reads) ---

  size_t addConnection() {
    std::lock_guard lock(mutex_);
    RecordedConnection record;
    // The index is the position in records_: the third connection accepted gets 2.
    record.index = records_.size();
    records_.push_back(record);
    changed_.notify_all();
    return record.index;
  }

  template <class Change>
  void update(size_t index, Change change) {
    std::lock_guard lock(mutex_);
    change(records_[index]);
    changed_.notify_all();
  }

  std::vector<RecordedConnection> snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  bool waitFor(const std::function<bool(const std::vector<RecordedConnection>&)>& predicate,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked at once, then after each notify, until it holds or the timeout
    // passes.
    return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
  }

  // --- Handlers ---

  void setUpgradeHandler(UpgradeHandler handler) {
    std::lock_guard lock(mutex_);
    upgradeHandler_ = std::move(handler);
  }
  void setOpenHandler(OpenHandler handler) {
    std::lock_guard lock(mutex_);
    openHandler_ = std::move(handler);
  }
  void setMessageHandler(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    messageHandler_ = std::move(handler);
  }
  UpgradeHandler upgradeHandler() const {
    // Handlers are returned as copies so sessions call them without holding mutex_, which lets a
    // handler use connection() or update records.
    std::lock_guard lock(mutex_);
    return upgradeHandler_;
  }
  OpenHandler openHandler() const {
    std::lock_guard lock(mutex_);
    return openHandler_;
  }
  MessageHandler messageHandler() const {
    std::lock_guard lock(mutex_);
    return messageHandler_;
  }

  // --- Live sessions (server thread only, except lookups through the lock) ---

  void sessionEnded(size_t index) {
    // After this, connection() for the index returns null.
    std::lock_guard lock(mutex_);
    sessions_.erase(index);
  }

  std::shared_ptr<ServerConnection> connection(size_t index) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(index);
    // Only upgraded, still-live sessions are handed out, so tests never send on a connection that
    // is still in the HTTP stage.
    if (found == sessions_.end() || !found->second->isUpgraded()) {
      return nullptr;
    }
    return found->second;
  }

 private:
  void accept();

  Options options_;
  // Concurrency hint 1: only the server thread runs handlers, so session state outside the records
  // needs no lock.
  asio::io_context io_{1};
  // Keeps run() going while nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::promise<void> finishedPromise_;
  std::future<void> finished_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedConnection> records_;
  // Holds each live session alive and reachable by index until it ends.
  std::map<size_t, std::shared_ptr<SessionBase>> sessions_;
  UpgradeHandler upgradeHandler_;
  OpenHandler openHandler_;
  MessageHandler messageHandler_;

 public:
  void registerSession(size_t index, std::shared_ptr<SessionBase> session) {
    // Called before start(), so the session is findable as soon as it can upgrade.
    std::lock_guard lock(mutex_);
    sessions_[index] = std::move(session);
  }
};

namespace {

// A close frame payload is at most 125 bytes; 2 hold the code, leaving 123 for the reason.
constexpr size_t kMaxReasonBytes = 123;

// Secure picks a TLS stream or a plain socket under the WebSocket stream; all other logic is
// shared.
template <bool Secure>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Secure>> {
 public:
  using NextLayer = std::conditional_t<Secure, beast::ssl_stream<tcp::socket>, tcp::socket>;

  template <class... Args>
  Session(FakeRenderServer::Impl& server, size_t index, Args&&... args)
      : server_(server), index_(index), ws_(std::forward<Args>(args)...) {}

  size_t index() const override { return index_; }
  // Read and written only under the server's lock.
  bool isUpgraded() const override { return upgraded_; }

  void start() override {
    // With TLS, the handshake must finish before the HTTP request can be read; a failed handshake
    // is recorded and ends the session.
    if constexpr (Secure) {
      ws_.next_layer().async_handshake(
          ssl::stream_base::server, [self = shared()](const beast::error_code& ec) {
            if (ec) {
              self->server_.update(self->index_, [](RecordedConnection& record) {
                record.tlsHandshakeFailed = true;
              });
              self->end();
              return;
            }
            self->readRequest();
          });
    } else {
      readRequest();
    }
  }

  void shutdown() override {
    // Cancelled timers complete with an error, so their work never runs.
    for (auto& timer : timers_) {
      timer->cancel();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    end();
  }

  void sendText(std::string text) override {
    Action action;
    action.kind = Action::Kind::text;
    action.payload.assign(text.begin(), text.end());
    enqueue(std::move(action));
  }

  void sendBinary(Bytes data) override {
    Action action;
    action.kind = Action::Kind::binary;
    action.payload = std::move(data);
    enqueue(std::move(action));
  }

  void close(uint16_t code, std::string reason) override {
    Action action;
    action.kind = Action::Kind::close;
    action.code = code;
    // Truncated so the close frame stays within the control frame limit.
    action.reason = reason.substr(0, kMaxReasonBytes);
    enqueue(std::move(action));
  }

  void stopReading() override {
    // Only takes effect at the next readNext; a read already pending still completes.
    onServerThread([](Session& self) { self.readingStopped_ = true; });
  }

  void goSilent() override {
    // Makes enqueue drop every later action, including close and drop, while reads continue.
    onServerThread([](Session& self) { self.silent_ = true; });
  }

  void dropConnection() override {
    Action action;
    action.kind = Action::Kind::drop;
    enqueue(std::move(action));
  }

  void closeAndDrop(uint16_t code, std::string reason) override {
    Action action;
    action.kind = Action::Kind::closeAndDrop;
    action.code = code;
    action.reason = reason.substr(0, kMaxReasonBytes);
    enqueue(std::move(action));
  }

  void after(Duration delay, std::function<void(ServerConnection&)> work) override {
    // The timer is created on the server thread and kept in timers_, so end() or shutdown() can
    // cancel it.
    onServerThread([delay, work = std::move(work)](Session& self) mutable {
      if (self.ended_) {
        return;
      }
      auto timer = std::make_shared<asio::steady_timer>(self.server_.io(), delay);
      self.timers_.push_back(timer);
      timer->async_wait(
          [self = self.shared(), timer, work = std::move(work)](const beast::error_code& ec) {
            // Work runs only if the timer fired normally and the session is still live.
            if (!ec && !self->ended_) {
              work(*self);
            }
          });
    });
  }

 private:
  struct Action {
    enum class Kind { text, binary, close, drop, closeAndDrop };
    Kind kind = Kind::text;
    Bytes payload;
    uint16_t code = 0;
    std::string reason;
  };

  std::shared_ptr<Session> shared() { return this->shared_from_this(); }

  // Runs at once when already on the server thread (so an open handler's stopReading() acts
  // before the first read), else posts there.
  template <class Work>
  void onServerThread(Work work) {
    asio::dispatch(server_.io(),
                   [self = shared(), work = std::move(work)]() mutable { work(*self); });
  }

  // Actions are queued on the server thread in call order; pump writes them one at a time.
  void enqueue(Action action) {
    onServerThread([action = std::move(action)](Session& self) mutable {
      if (self.silent_ || self.ended_) {
        return;
      }
      self.outgoing_.push_back(std::move(action));
      self.pump();
    });
  }

  void readRequest() {
    parser_.emplace();
    // Requests with headers over 16 KiB or bodies over 64 KiB fail to parse and end the session.
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    http::async_read(
        ws_.next_layer(), httpBuffer_, *parser_,
        [self = shared()](const beast::error_code& ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(const beast::error_code& ec) {
    if (ec) {
      end();
      return;
    }
    request_ = parser_->release();
    RecordedRequest recorded;
    recorded.method = std::string(request_.method_string());
    recorded.target = std::string(request_.target());
    // "/render?x=1" gives path "/render" and query "x=1"; without '?', find returns npos, path is
    // the whole target and query stays empty.
    const size_t question = recorded.target.find('?');
    recorded.path = recorded.target.substr(0, question);
    if (question != std::string::npos) {
      recorded.query = recorded.target.substr(question + 1);
    }
    for (const auto& field : request_) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Recorded before the upgrade handler runs, so the request is visible even when the upgrade is
    // refused or never answered.
    server_.update(index_, [&](RecordedConnection& record) { record.request = recorded; });

    const auto handler = server_.upgradeHandler();
    // With no upgrade handler set, every request is upgraded.
    const UpgradeDecision decision = handler ? handler(recorded) : UpgradeDecision::accept();
    switch (decision.kind) {
      case UpgradeDecision::Kind::refuse:
        refuse(decision.status);
        return;
      case UpgradeDecision::Kind::neverAnswer:
        waitForClientToGo();
        return;
      case UpgradeDecision::Kind::accept:
        acceptUpgrade();
        return;
    }
  }

  void refuse(int status) {
    response_.emplace();
    response_->result(static_cast<unsigned>(status));
    response_->version(11);
    response_->set(http::field::server, "fake-render-server");
    response_->set(http::field::content_type, "text/plain");
    // Sent with Connection: close; after writing, only the sending side is shut, so the client can
    // still read the body.
    response_->keep_alive(false);
    response_->body() = "refused";
    response_->prepare_payload();
    http::async_write(
        ws_.next_layer(), *response_, [self = shared()](const beast::error_code&, size_t) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_send, ignored);
          self->waitForClientToGo();
        });
  }

  // Holds the connection until the client goes away (or the server shuts down).
  void waitForClientToGo() {
    // Reads into sink_ and discards the data, only to notice when the peer closes or the socket is
    // closed.
    beast::get_lowest_layer(ws_).async_read_some(
        asio::buffer(sink_), [self = shared()](const beast::error_code& ec, size_t) {
          if (ec) {
            self->end();
          } else {
            self->waitForClientToGo();
          }
        });
  }

  void acceptUpgrade() {
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "fake-render-server");
    }));
    // Incoming messages up to 64 MiB are accepted.
    ws_.read_message_max(64 * 1024 * 1024);
    // Each outgoing message goes out as a single frame.
    ws_.auto_fragment(false);
    // Runs on the server thread whenever a ping or close frame is read.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        server_.update(index_, [](RecordedConnection& record) { ++record.pingsReceived; });
      } else if (kind == websocket::frame_type::close) {
        // Recorded on arrival: the read may still end with another error when the client drops
        // TCP before the answer is written.
        recordClose();
      }
    });
    ws_.async_accept(request_, [self = shared()](const beast::error_code& ec) {
      if (ec) {
        self->end();
        return;
      }
      // Set under the server's lock: connection() reads it from the test's thread.
      self->server_.update(self->index_, [&self](RecordedConnection& record) {
        self->upgraded_ = true;
        record.upgraded = true;
      });
      if (const auto handler = self->server_.openHandler()) {
        // Runs before the first read, so stopReading() or goSilent() called from here applies to
        // this connection from the start.
        handler(*self);
      }
      self->readNext();
    });
  }

  void readNext() {
    if (readingStopped_ || ended_) {
      return;
    }
    ws_.async_read(readBuffer_,
                   [self = shared()](const beast::error_code& ec, size_t) { self->onRead(ec); });
  }

  void onRead(const beast::error_code& ec) {
    // The closed error means a close handshake finished; the close is recorded again here with the
    // reason the stream holds.
    if (ec == websocket::error::closed) {
      recordClose();
      end();
      return;
    }
    if (ec) {
      end();
      return;
    }
    RecordedMessage message;
    // got_text refers to the message just read.
    message.binary = !ws_.got_text();
    const auto data = readBuffer_.cdata();
    const auto* bytes = static_cast<const uint8_t*>(data.data());
    message.data.assign(bytes, bytes + data.size());
    // Emptied so the next message does not append to this one.
    readBuffer_.consume(readBuffer_.size());
    server_.update(index_, [&](RecordedConnection& record) { record.messages.push_back(message); });
    if (const auto handler = server_.messageHandler()) {
      // The handler runs on the server thread before the next read is queued, so messages are
      // handled strictly in order.
      handler(*this, message);
    }
    readNext();
  }

  void recordClose() {
    const auto& reason = ws_.reason();
    // When the peer sent no code, 1005 is recorded, the standard code for no status received.
    const uint16_t code = reason.code == websocket::close_code::none
                              ? uint16_t{1005}
                              : static_cast<uint16_t>(reason.code);
    const std::string text(reason.reason.data(), reason.reason.size());
    server_.update(index_, [&](RecordedConnection& record) {
      record.closeCode = code;
      record.closeReason = text;
    });
  }

  void pump() {
    // writing_ keeps one write in flight; the next action starts from the completion handler.
    if (writing_ || outgoing_.empty() || ended_) {
      return;
    }
    writing_ = true;
    Action& action = outgoing_.front();
    if (action.kind == Action::Kind::close) {
      // After a close handshake attempt, queued actions are discarded and the session ends,
      // whatever the result.
      ws_.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(action.code), action.reason),
          [self = shared()](const beast::error_code&) {
            self->writing_ = false;
            self->outgoing_.clear();
            self->end();
          });
      return;
    }
    if (action.kind == Action::Kind::drop) {
      // Closes TCP without any close frame; later queued actions are discarded.
      writing_ = false;
      outgoing_.clear();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      end();
      return;
    }
    if (action.kind == Action::Kind::closeAndDrop) {
      // A server-to-client close frame written by hand (FIN, opcode 8, unmasked), so nothing
      // waits for the client's answer.
      const size_t length = 2 + action.reason.size();
      // The reason is at most 123 bytes, so the length, at most 125, fits the 7-bit length field
      // in the second byte; the code is written high byte first.
      rawFrame_ = {0x88, static_cast<uint8_t>(length), static_cast<uint8_t>(action.code >> 8),
                   static_cast<uint8_t>(action.code & 0xFF)};
      rawFrame_.insert(rawFrame_.end(), action.reason.begin(), action.reason.end());
      asio::async_write(ws_.next_layer(), asio::buffer(rawFrame_),
                        [self = shared()](const beast::error_code&, size_t) {
                          self->writing_ = false;
                          self->outgoing_.clear();
                          beast::error_code ignored;
                          // The socket is closed as soon as the frame is written, without waiting
                          // for the client's close.
                          beast::get_lowest_layer(self->ws_).close(ignored);
                          self->end();
                        });
      return;
    }
    // Marks the message as text or binary before the write starts.
    ws_.text(action.kind == Action::Kind::text);
    ws_.async_write(asio::buffer(action.payload),
                    [self = shared()](const beast::error_code& ec, size_t) {
                      self->writing_ = false;
                      self->outgoing_.pop_front();
                      // After a failed write the queue is not pumped further; remaining actions
                      // stay queued.
                      if (ec) {
                        return;
                      }
                      self->pump();
                    });
  }

  void end() {
    // Several paths can reach end(); only the first records and unregisters.
    if (ended_) {
      return;
    }
    ended_ = true;
    for (auto& timer : timers_) {
      timer->cancel();
    }
    server_.update(index_, [](RecordedConnection& record) { record.ended = true; });
    // Removing the session from the map does not destroy it while handlers still hold a shared
    // pointer to it.
    server_.sessionEnded(index_);
  }

  FakeRenderServer::Impl& server_;
  const size_t index_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer httpBuffer_;
  beast::flat_buffer readBuffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  std::optional<http::response<http::string_body>> response_;
  std::array<char, 256> sink_{};
  Bytes rawFrame_;
  std::deque<Action> outgoing_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  bool writing_ = false;
  bool upgraded_ = false;
  bool readingStopped_ = false;
  bool silent_ = false;
  bool ended_ = false;
};

}  // namespace

void FakeRenderServer::Impl::accept() {
  acceptor_.async_accept(io_, [this](const beast::error_code& ec, tcp::socket socket) {
    // An accept error, such as the acceptor being closed at shutdown, stops accepting for good.
    if (ec) {
      return;
    }
    beast::error_code ignored;
    // Disables Nagle so small frames leave at once.
    socket.set_option(tcp::no_delay(true), ignored);
    // Each accepted socket gets a record, even if its handshake or request later fails.
    const size_t index = addConnection();
    std::shared_ptr<SessionBase> session;
    if (options_.tls) {
      session = std::make_shared<Session<true>>(*this, index, std::move(socket), *tls_);
    } else {
      session = std::make_shared<Session<false>>(*this, index, std::move(socket));
    }
    registerSession(index, session);
    session->start();
    // Re-armed after each connection so accepting continues until the acceptor closes.
    accept();
  });
}

FakeRenderServer::FakeRenderServer() : FakeRenderServer(Options{}) {}

FakeRenderServer::FakeRenderServer(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

FakeRenderServer::~FakeRenderServer() = default;

uint16_t FakeRenderServer::port() const {
  return impl_->port();
}

bool FakeRenderServer::isTLS() const {
  return impl_->options().tls;
}

std::string FakeRenderServer::baseURL(std::string_view host) const {
  return std::string(isTLS() ? "wss://" : "ws://") + std::string(host) + ":" + formatInt(port());
}

std::string FakeRenderServer::url(std::string_view pathAndQuery, std::string_view host) const {
  // pathAndQuery is appended unchanged, so it must start with "/".
  return baseURL(host) + std::string(pathAndQuery);
}

const TestCertificate& FakeRenderServer::certificate() const {
  return *impl_->options().certificate;
}

void FakeRenderServer::setUpgradeHandler(UpgradeHandler handler) {
  impl_->setUpgradeHandler(std::move(handler));
}

void FakeRenderServer::setOpenHandler(OpenHandler handler) {
  impl_->setOpenHandler(std::move(handler));
}

void FakeRenderServer::setMessageHandler(MessageHandler handler) {
  impl_->setMessageHandler(std::move(handler));
}

std::vector<RecordedConnection> FakeRenderServer::connections() const {
  return impl_->snapshot();
}

size_t FakeRenderServer::acceptedCount() const {
  // Counts every accepted TCP connection, upgraded or not.
  return impl_->snapshot().size();
}

bool FakeRenderServer::waitFor(
    const std::function<bool(const std::vector<RecordedConnection>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  return impl_->waitFor(predicate, timeout);
}

std::shared_ptr<ServerConnection> FakeRenderServer::connection(size_t index) const {
  // Null until the connection is upgraded and again once it has ended.
  return impl_->connection(index);
}

}  // namespace vorlane::testing
