#include "platform/net/websocket/websocket_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/render_server/fake_render_server.h"
#include "tests/fakes/render_server/test_certificates.h"

namespace vorlane::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderServer;
using testing::RecordedConnection;
using testing::ServerConnection;
using testing::TestCertificateNames;
using Connections = std::vector<RecordedConnection>;

// Everything a connection reported, in order, as short strings.
struct Recorder {
  std::vector<std::string> events;
  std::optional<WebSocketError> error;

  WebSocketEvents makeEvents() {
    WebSocketEvents handlers;
    handlers.opened = [this] { events.push_back("open"); };
    handlers.textReceived = [this](std::string text) { events.push_back("text:" + text); };
    handlers.binaryReceived = [this](SharedBytes data) {
      events.push_back("binary:" + std::to_string(data->size()));
    };
    handlers.closed = [this](uint16_t code, std::optional<std::string> reason) {
      events.push_back("close:" + std::to_string(code) + ":" + reason.value_or("-"));
    };
    handlers.failed = [this](const WebSocketError& failure) {
      events.push_back("fail");
      error = failure;
    };
    return handlers;
  }
};

bool upgraded(const Connections& connections) {
  return !connections.empty() && connections.back().upgraded;
}
bool ended(const Connections& connections) {
  return !connections.empty() && connections.back().ended;
}

class WebSocketConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebSocketConnection> open(WebSocketRequest request) {
    return WebSocketConnection::open(std::move(request), queue_, recorder_.makeEvents());
  }
  WebSocketRequest request(const std::string& url) {
    WebSocketRequest request;
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer secret");
    request.connectTimeout = 10s;
    return request;
  }
  bool waitForEvents(size_t count) {
    return queue_->runUntil([&] { return recorder_.events.size() >= count; }, 10s);
  }

  std::shared_ptr<ManualExecutor> queue_ = std::make_shared<ManualExecutor>();
  Recorder recorder_;
};

TEST_F(WebSocketConnectionTest, ChecksTheCertificateChainAndTheHostName) {
  const auto authority = testing::makeTestCertificateAuthority();
  const auto localhostOnly = testing::makeCertificateSignedBy(
      authority, TestCertificateNames{"localhost", {"localhost"}, {}});
  const auto otherName = testing::makeCertificateSignedBy(
      authority, TestCertificateNames{"other.example", {"other.example"}, {}});
  struct Case {
    const char* name;
    testing::TestCertificate certificate;
    const char* host;
    bool trustAuthority;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"trusted chain, matching name", localhostOnly, "localhost", true, true},
      {"trusted chain, address not in the certificate", localhostOnly, "127.0.0.1", true, false},
      {"trusted chain, another name", otherName, "localhost", true, false},
      {"unknown authority", localhostOnly, "localhost", false, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeRenderServer server(FakeRenderServer::Options{true, testCase.certificate});
    recorder_ = Recorder();
    auto req = request(server.url("/ws", testCase.host));
    if (testCase.trustAuthority) {
      req.additionalTrustedCertificatesPEM = {authority.certificatePEM};
    }
    auto connection = open(std::move(req));
    ASSERT_TRUE(waitForEvents(1));
    if (testCase.opens) {
      EXPECT_EQ(recorder_.events, std::vector<std::string>{"open"});
      continue;
    }
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"fail"});
    ASSERT_TRUE(recorder_.error.has_value());
    EXPECT_EQ(recorder_.error->code, WebSocketErrorCode::tlsFailed);
    // The bearer token never left: the server got no request.
    ASSERT_TRUE(server.waitFor(ended));
    EXPECT_FALSE(server.connections().back().request.has_value());
  }
}

TEST_F(WebSocketConnectionTest, APinAloneDecidesEvenForAnotherHostName) {
  const auto certificate = testing::makeSelfSignedCertificate(
      TestCertificateNames{"other.example", {"other.example"}, {}});
  FakeRenderServer server(FakeRenderServer::Options{true, certificate});
  auto req = request(server.url("/ws"));
  req.pinnedCertificateSHA256 = certificate.sha256;
  auto connection = open(std::move(req));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"open"});
}

TEST_F(WebSocketConnectionTest, MessagesSentBeforeTheUpgradeFollowItInOrder) {
  FakeRenderServer server;
  auto connection = open(request(server.url("/ws")));
  std::vector<std::string> completions;
  connection->sendText(
      "first", [&](const auto& error) { completions.push_back(error ? "error" : "first"); });
  connection->sendBinary(std::make_shared<const Bytes>(Bytes{9, 8, 7}), [&](const auto& error) {
    completions.push_back(error ? "error" : "second");
  });
  ASSERT_TRUE(queue_->runUntil([&] { return completions.size() == 2; }));
  EXPECT_EQ(recorder_.events.front(), "open");
  EXPECT_EQ(completions, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(server.waitFor([](const Connections& c) { return c[0].messages.size() == 2; }));
  const auto messages = server.connections()[0].messages;
  EXPECT_EQ(messages[0].text(), "first");
  EXPECT_FALSE(messages[0].binary);
  EXPECT_EQ(messages[1].data, (Bytes{9, 8, 7}));
  EXPECT_TRUE(messages[1].binary);
}

TEST_F(WebSocketConnectionTest, IncomingMessagesAreLimitedInSize) {
  FakeRenderServer server;
  auto req = request(server.url("/ws"));
  req.maxIncomingMessageBytes = 1024;
  auto connection = open(std::move(req));
  ASSERT_TRUE(server.waitFor(upgraded));
  auto serverSide = server.connection(0);
  serverSide->sendBinary(Bytes(1024, 1));
  serverSide->sendBinary(Bytes(1025, 1));
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"open", "binary:1024", "fail"}));
  EXPECT_EQ(recorder_.error->code, WebSocketErrorCode::messageTooBig);
  // The server is told why: 1009, message too big.
  ASSERT_TRUE(server.waitFor(ended));
  EXPECT_EQ(server.connections()[0].closeCode, 1009);
}

TEST_F(WebSocketConnectionTest, ClearTextGoesOnlyToThisMachine) {
  {
    auto connection = open(request("ws://10.255.255.1:9/ws"));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"fail"});
    EXPECT_EQ(recorder_.error->code, WebSocketErrorCode::insecureAddress);
  }
  FakeRenderServer server;
  recorder_ = Recorder();
  // "localhost" resolves to loopback here, so it may be used in clear.
  auto connection = open(request(server.url("/ws", "localhost")));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"open"});
  EXPECT_EQ(server.connections()[0].request->header("Host"),
            "localhost:" + std::to_string(server.port()));
}

TEST_F(WebSocketConnectionTest, RefusesAHeaderThatWouldSplitTheRequest) {
  FakeRenderServer server;
  auto req = request(server.url("/ws"));
  req.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  auto connection = open(std::move(req));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(recorder_.error->code, WebSocketErrorCode::invalidHeader);
  EXPECT_EQ(server.acceptedCount(), 0u);
}

TEST_F(WebSocketConnectionTest, WaitingPingsAndLaterSendsFailAfterTheFinalEvent) {
  FakeRenderServer server;
  server.setOpenHandler([](ServerConnection& connection) { connection.stopReading(); });
  auto connection = open(request(server.url("/ws")));
  ASSERT_TRUE(waitForEvents(1));
  // The client may see the upgrade answer before the server has recorded its side.
  ASSERT_TRUE(server.waitFor(upgraded));
  std::vector<std::string> order;
  connection->ping([&](const Result<Duration, WebSocketError>& rtt) {
    order.push_back(rtt.ok() ? "pong" : "ping failed");
  });
  server.connection(0)->dropConnection();
  ASSERT_TRUE(queue_->runUntil([&] { return !order.empty(); }));
  EXPECT_EQ(recorder_.events.back(), "fail");
  EXPECT_EQ(order, std::vector<std::string>{"ping failed"});
  connection->sendText("after the end", [&](const std::optional<WebSocketError>& error) {
    order.push_back(error && error->code == WebSocketErrorCode::notConnected ? "send refused"
                                                                             : "send?");
  });
  ASSERT_TRUE(queue_->runUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order.back(), "send refused");
}

TEST_F(WebSocketConnectionTest, ConnectDeadlineCoversTheWholeSetUp) {
  FakeRenderServer server;
  server.setUpgradeHandler([](const auto&) { return testing::UpgradeDecision::neverAnswer(); });
  auto req = request(server.url("/ws"));
  req.connectTimeout = 300ms;
  auto connection = open(std::move(req));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"fail"});
  EXPECT_EQ(recorder_.error->code, WebSocketErrorCode::timedOut);
  EXPECT_EQ(recorder_.error->description, "The request timed out");
}

}  // namespace
}  // namespace vorlane::net
