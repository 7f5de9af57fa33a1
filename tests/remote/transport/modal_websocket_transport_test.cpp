/*
 * Drives the WebSocket transport against an in-process fake render server and records every
 * delegate event through a recording delegate. A manual executor stands in for the owner's queue.
 * Each test builds the transport through the fixture and calls connect. It then waits either on
 * the server's connection records (request seen, upgraded, ended) or on the queue until enough
 * events are recorded. Timers are driven by advancing the queue, so timeouts and keep-alive pings
 * are checked at exact instants, while network work runs by itself and is awaited with bounded
 * waits. Tests about terminal events drain the queue a little longer, so a duplicate close or
 * failure would show up.
 */
#include "app/remote/transport/modal_websocket_transport.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/render_server/fake_render_server.h"
#include "tests/fakes/render_server/render_server_messages.h"
#include "tests/remote/transport/recording_transport_delegate.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderServer;
using testing::RecordedConnection;
using testing::ServerConnection;
using testing::UpgradeDecision;
using Connections = std::vector<RecordedConnection>;

// Each of these three predicates looks only at the newest connection record, and each is false
// while the server has no record yet.
bool hasRequest(const Connections& connections) {
  return !connections.empty() && connections.back().request.has_value();
}
bool upgraded(const Connections& connections) {
  return !connections.empty() && connections.back().upgraded;
}
bool ended(const Connections& connections) {
  return !connections.empty() && connections.back().ended;
}

class TransportTest : public ::testing::Test {
 protected:
  // Defaults are an empty token, a five-second connect timeout, a 30-second ping interval and no
  // certificate pin; every transport made here gets the fixture's queue and reports to the shared
  // recording delegate.
  std::shared_ptr<ModalWebSocketTransport> makeTransport(
      const std::string& url, std::string token = "", double connectTimeout = 5,
      double pingInterval = 30, std::optional<CertificatePin> pin = std::nullopt) {
    auto parsed = Url::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    auto transport = ModalWebSocketTransport::create(*parsed, std::move(token), connectTimeout,
                                                     pingInterval, queue_, pin);
    transport->setDelegate(delegate_);
    return transport;
  }

  bool waitForEvents(size_t count) {
    // Runs the queue until at least count events are recorded, giving up after ten seconds; the
    // returned bool tells which of the two happened.
    return queue_->runUntil([&] { return delegate_->events.size() >= count; }, 10s);
  }

  bool waitForOpen() {
    return queue_->runUntil(
        [&] {
          // Only the first event is checked, so this also holds once later events have followed
          // the open.
          return !delegate_->events.empty() &&
                 delegate_->events.front().kind == TransportEvent::Kind::open;
        },
        10s);
  }

  // Gives late events (a second terminal event, say) a bounded chance to show up.
  void drainLateEvents() {
    // The predicate is never true, so the queue runs for the full 200 ms and the result is
    // ignored.
    queue_->runUntil([] { return false; }, 200ms);
  }

  std::shared_ptr<ServerConnection> serverSide(FakeRenderServer& server) {
    // Waits for the newest connection to be upgraded and returns the live server-side handle for
    // it, so a test can then close, drop or write on that connection.
    EXPECT_TRUE(server.waitFor(upgraded));
    return server.connection(server.connections().back().index);
  }

  // gtest builds a new fixture for each test, so every test starts with a fresh queue and
  // delegate.
  std::shared_ptr<ManualExecutor> queue_ = std::make_shared<ManualExecutor>();
  std::shared_ptr<RecordingTransportDelegate> delegate_ =
      std::make_shared<RecordingTransportDelegate>();
};

TEST_F(TransportTest, SendsTheBearerHeaderOnlyWithAToken) {
  struct Case {
    std::string token;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"tok.en-123", "Bearer tok.en-123"},
  };
  // Each case uses a new server, and the trace prints the token so a failing case can be told
  // apart; an empty token must leave the header out entirely rather than send an empty one.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.token);
    FakeRenderServer server;
    auto transport = makeTransport(server.url("/ws?a=1&b=two"), testCase.token);
    transport->connect();
    ASSERT_TRUE(server.waitFor(hasRequest));
    // Path and query arrive split, so the query string must survive intact, and no subprotocol is
    // asked for.
    const auto request = *server.connections().back().request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/ws");
    EXPECT_EQ(request.query, "a=1&b=two");
    EXPECT_EQ(request.header("Authorization"), testCase.expected);
    // Counting the header catches a duplicated Authorization line that a single lookup would miss.
    EXPECT_EQ(request.headerCount("Authorization"), testCase.expected ? 1u : 0u);
    EXPECT_FALSE(request.header("Sec-WebSocket-Protocol").has_value());
    // Waiting for open before closing makes each pass end with the transport fully connected
    // rather than in the middle of the handshake.
    ASSERT_TRUE(waitForOpen());
    transport->close(1001);
  }
}

TEST_F(TransportTest, ARefusedUpgradeIsOneHandshakeRefusedFailureWithItsStatus) {
  FakeRenderServer server;
  // Every upgrade is answered with HTTP 404 instead of switching protocols.
  server.setUpgradeHandler([](const auto&) { return UpgradeDecision::refuse(404); });
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(server.waitFor(ended));
  // After the single event and the server seeing the connection end, the drain checks that no
  // second terminal event follows.
  drainLateEvents();

  ASSERT_EQ(delegate_->events.size(), 1u);
  const TransportEvent& failure = delegate_->events[0];
  ASSERT_EQ(failure.kind, TransportEvent::Kind::fail);
  ASSERT_TRUE(failure.error->handshakeRefused().has_value());
  // The refusal keeps the HTTP status both as a typed value and in the readable description.
  EXPECT_EQ(*failure.error->handshakeRefused(), WebSocketHandshakeRefused{404});
  EXPECT_EQ(failure.error->description(), "The server refused the WebSocket handshake (HTTP 404)");
}

TEST_F(TransportTest, AnUnansweredUpgradeTimesOutOnceAndTheTransportClosesItself) {
  FakeRenderServer server;
  server.setUpgradeHandler([](const auto&) { return UpgradeDecision::neverAnswer(); });
  // With a two-second connect timeout, 1900 ms of queue time must pass silently, and the next 100
  // ms, reaching 2000 ms, must fire the timeout exactly once.
  auto transport = makeTransport(server.url("/ws"), "secret", /*connectTimeout=*/2);
  transport->connect();
  ASSERT_TRUE(server.waitFor(hasRequest));

  queue_->advance(1900ms);
  EXPECT_TRUE(delegate_->events.empty());
  queue_->advance(100ms);

  ASSERT_EQ(delegate_->events.size(), 1u);
  const TransportEvent& failure = delegate_->events[0];
  ASSERT_EQ(failure.kind, TransportEvent::Kind::fail);
  EXPECT_EQ(failure.error->domain(), "ModalWebSocketTransport");
  EXPECT_EQ(failure.error->code(), -1001);
  EXPECT_EQ(failure.error->description(), "WebSocket connection timed out");
  // The timeout itself released the task, so hasTask is false without any call to close.
  EXPECT_FALSE(transport->hasTask());
  // The transport dropped the connection: the server sees it end, and nothing follows.
  ASSERT_TRUE(server.waitFor(ended));
  drainLateEvents();
  EXPECT_EQ(delegate_->events.size(), 1u);
}

TEST_F(TransportTest, TheServersCloseReasonArrivesTrimmedOrAsNone) {
  struct Case {
    uint16_t code;
    std::string reason;
    int expectedCode;
    std::optional<std::string> expectedReason;
  };
  // The cases are spaces and a newline around the text, an empty reason and a reason made only of
  // whitespace (both reported as no reason), an untouched reason, a no-break space and a line
  // separator trimmed while the accented letter stays, and a close frame with no code, reported as
  // 1005.
  const std::vector<Case> cases = {
      {4401, "  token expired \n", 4401, "token expired"},
      {1000, "", 1000, std::nullopt},
      {1013, " \t\r\n ", 1013, std::nullopt},
      {4000, "taken over", 4000, "taken over"},
      {1011, "\u00A0caf\u00E9\u2028", 1011, "caf\u00E9"},
      // A close frame without a code.
      {0, "", 1005, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.expectedCode);
    FakeRenderServer server;
    // The fixture's delegate is shared across loop passes, so its events are cleared before each
    // new transport.
    delegate_->events.clear();
    auto transport = makeTransport(server.url("/ws"));
    transport->connect();
    ASSERT_TRUE(waitForOpen());
    serverSide(server)->close(testCase.code, testCase.reason);
    // Event 0 is the open; event 1 must be the close.
    ASSERT_TRUE(waitForEvents(2));
    ASSERT_EQ(delegate_->events[1].kind, TransportEvent::Kind::close);
    EXPECT_EQ(delegate_->events[1].code, testCase.expectedCode);
    EXPECT_EQ(delegate_->events[1].reason, testCase.expectedReason);
  }
}

TEST_F(TransportTest, EveryWayAConnectionEndsReachesTheOwnerExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(ServerConnection&)> end;
    TransportEvent::Kind expected;
  };
  // A close frame followed at once by a TCP drop must still count as a clean close, while a bare
  // drop, a binary message one byte over the incoming limit and invalid UTF-8 text each fail the
  // connection.
  const std::vector<Case> cases = {
      {"close frame, then TCP drop at once",
       [](ServerConnection& connection) { connection.closeAndDrop(4403, "no"); },
       TransportEvent::Kind::close},
      {"TCP drop without close frame",
       [](ServerConnection& connection) { connection.dropConnection(); },
       TransportEvent::Kind::fail},
      {"message over the size limit",
       [](ServerConnection& connection) {
         connection.sendBinary(Bytes(net::kDefaultMaxIncomingMessageBytes + 1, 0x42));
       },
       TransportEvent::Kind::fail},
      {"text that is not UTF-8",
       [](ServerConnection& connection) { connection.sendText("\xC3\x28"); },
       TransportEvent::Kind::fail},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeRenderServer server;
    delegate_->events.clear();
    auto transport = makeTransport(server.url("/ws"));
    transport->connect();
    ASSERT_TRUE(waitForOpen());
    testCase.end(*serverSide(server));
    ASSERT_TRUE(waitForEvents(2));
    // Waiting for the server to see the end as well as for two events, then draining, shows that
    // the teardown adds no second terminal event.
    ASSERT_TRUE(server.waitFor(ended));
    drainLateEvents();
    ASSERT_EQ(delegate_->events.size(), 2u);
    EXPECT_EQ(delegate_->events[1].kind, testCase.expected);
  }
}

TEST_F(TransportTest, ACloseFrameWithAReasonThatIsNotUtf8EndsAsOneFailure) {
  // The protocol forbids such a frame; the connection fails instead of reporting a close.
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  serverSide(server)->close(4001, "\xFF\xFE");
  ASSERT_TRUE(waitForEvents(2));
  drainLateEvents();
  ASSERT_EQ(delegate_->events.size(), 2u);
  // Exactly one terminal event is allowed here: a fail, with no close reported before or after it.
  EXPECT_EQ(delegate_->events[1].kind, TransportEvent::Kind::fail);
}

TEST_F(TransportTest, MessagesArriveInOrderEvenWhenTheOwnerIsBusy) {
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  auto connection = serverSide(server);
  // An empty binary message is part of the sequence and must arrive as a data event with no bytes
  // rather than be dropped.
  connection->sendText("one");
  connection->sendBinary({1, 2, 3});
  connection->sendText("three");
  connection->sendBinary({});
  connection->close(1000);
  // Nothing runs on the owner's queue until everything has arrived there.
  ASSERT_TRUE(server.waitFor(ended));
  // Expected sequence: open, text, data, text, data, close, six events in all.
  ASSERT_TRUE(waitForEvents(6));
  const auto& events = delegate_->events;
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].kind, TransportEvent::Kind::text);
  EXPECT_EQ(events[1].text, "one");
  EXPECT_EQ(events[2].kind, TransportEvent::Kind::data);
  EXPECT_EQ(events[2].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(events[3].text, "three");
  EXPECT_EQ(events[4].kind, TransportEvent::Kind::data);
  EXPECT_TRUE(events[4].data.empty());
  EXPECT_EQ(events[5].kind, TransportEvent::Kind::close);
  EXPECT_EQ(events[5].code, 1000);
}

TEST_F(TransportTest, SendCompletionsRunInSendOrderAndTheServerGetsEveryMessageInOrder) {
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForOpen());

  constexpr size_t kCount = 40;
  std::vector<size_t> completed;
  std::vector<Bytes> sent;
  // Sizes follow (index * 37919) % 1300000 + 1: index 0 gives 1 byte, index 34 gives 1,289,247
  // bytes and index 35 wraps around to 27,166 bytes, so large and small writes alternate.
  for (size_t index = 0; index < kCount; ++index) {
    // Sizes from a few bytes to over a megabyte, so writes take different times.
    Bytes payload((index * 37'919) % 1'300'000 + 1, static_cast<uint8_t>(index));
    sent.push_back(payload);
    // Each completion records its index; the test requires no error and the same order as the
    // sends.
    transport->send(std::make_shared<const Bytes>(std::move(payload)),
                    [&completed, index](const std::optional<ModalTransportError>& error) {
                      EXPECT_FALSE(error.has_value());
                      completed.push_back(index);
                    });
    // After payload 20, a text message goes out with no completion, so on the server it lands at
    // position 21 of 41 messages.
    if (index == kCount / 2) {
      transport->send(std::string("halfway"));
    }
  }
  // The queue runs until all 40 completions have run, with a 20-second limit to allow for the
  // writes of over a megabyte.
  ASSERT_TRUE(queue_->runUntil([&] { return completed.size() == kCount; }, 20s));
  std::vector<size_t> expectedOrder(kCount);
  for (size_t index = 0; index < kCount; ++index) {
    expectedOrder[index] = index;
  }
  EXPECT_EQ(completed, expectedOrder);

  // The first connection must hold all 40 binary payloads plus the one text message.
  ASSERT_TRUE(server.waitFor(
      [&](const Connections& connections) { return connections[0].messages.size() == kCount + 1; },
      20s));
  const auto messages = server.connections()[0].messages;
  size_t binaryIndex = 0;
  for (size_t position = 0; position < messages.size(); ++position) {
    // Position kCount / 2 + 1 is 21, because binaries 0 to 20 fill positions 0 to 20 and the text
    // follows them; binaryIndex skips the text so later binaries still line up with sent.
    if (position == kCount / 2 + 1) {
      EXPECT_FALSE(messages[position].binary);
      EXPECT_EQ(messages[position].text(), "halfway");
      continue;
    }
    ASSERT_TRUE(messages[position].binary);
    EXPECT_EQ(messages[position].data, sent[binaryIndex]) << binaryIndex;
    ++binaryIndex;
  }
}

TEST_F(TransportTest, WithoutAConnectionNothingIsSentAndNoCompletionRuns) {
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"));
  bool completionRan = false;
  // Sends before connect, with and without a completion, must leave no task, must never run the
  // completion even after the queue drains, and must never open a connection to the server.
  transport->send(std::make_shared<const Bytes>(Bytes{1}),
                  [&](const auto&) { completionRan = true; });
  transport->send(std::string("hello"));
  EXPECT_FALSE(transport->hasTask());
  queue_->runUntilIdle();
  EXPECT_FALSE(completionRan);
  EXPECT_EQ(server.acceptedCount(), 0u);
}

TEST_F(TransportTest, TheServerSeesCloseCode1001WithoutReasonAndTheOwnerHearsNothingMore) {
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  auto connection = serverSide(server);
  // Closing drops the task at once, before the server has recorded anything.
  transport->close(1001);
  EXPECT_FALSE(transport->hasTask());
  ASSERT_TRUE(server.waitFor(
      [](const Connections& connections) { return connections[0].closeCode.has_value(); }));
  const auto record = server.connections()[0];
  EXPECT_EQ(record.closeCode, 1001);
  EXPECT_EQ(record.closeReason, "");
  // The server's answers after the close never reach the owner.
  connection->sendText("late");
  drainLateEvents();
  // The owner's own close produces no close event either, so only the open is recorded.
  EXPECT_EQ(delegate_->events.size(), 1u);
}

TEST_F(TransportTest, AFailureStillOnItsWayIsDroppedWhenTheOwnerClosesFirst) {
  FakeRenderServer server;
  // The ping interval is zero here, and the pending count is sampled right after open as the idle
  // baseline.
  auto transport = makeTransport(server.url("/ws"), "", 5, /*pingInterval=*/0);
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  const size_t idle = queue_->pendingCount();
  serverSide(server)->dropConnection();
  ASSERT_TRUE(server.waitFor(ended));
  // Without running the owner's queue, wait until the connection's failure is queued there.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (queue_->pendingCount() == idle && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  // A rise above the baseline is taken to be the failure now pending on the queue.
  ASSERT_GT(queue_->pendingCount(), idle);
  // The owner stops before the failure has reached it: it must not hear of it afterwards.
  queue_->post([&] { transport->close(1001); });
  // The close runs as a queued task while the failure is still pending; after the queue and the
  // drain, the delegate must hold only the open.
  queue_->runUntilIdle();
  drainLateEvents();
  ASSERT_EQ(delegate_->events.size(), 1u);
  EXPECT_EQ(delegate_->events[0].kind, TransportEvent::Kind::open);
}

TEST_F(TransportTest, AnUnboundedConnectTimeoutNeverFires) {
  FakeRenderServer server;
  server.setUpgradeHandler([](const auto&) { return UpgradeDecision::neverAnswer(); });
  // An infinite connect timeout against a server that never answers: a full day of queue time
  // brings no event and the task stays alive, so the test closes it itself.
  auto transport = makeTransport(server.url("/ws"), "", std::numeric_limits<double>::infinity());
  transport->connect();
  ASSERT_TRUE(server.waitFor(hasRequest));
  queue_->advance(std::chrono::hours(24));
  EXPECT_TRUE(delegate_->events.empty());
  EXPECT_TRUE(transport->hasTask());
  transport->close(1001);
}

TEST_F(TransportTest, AMeasuringPingNeedsAnOpenConnection) {
  FakeRenderServer server;
  server.setUpgradeHandler([](const auto&) { return UpgradeDecision::neverAnswer(); });
  auto transport = makeTransport(server.url("/ws"));

  // One ping before connect and one while the upgrade hangs must both fail with code -3; the
  // callbacks are checked only after the queue has run.
  std::vector<ModalTransportError> errors;
  transport->sendPing([&](const Result<double, ModalTransportError>& rtt) {
    ASSERT_FALSE(rtt.ok());
    errors.push_back(rtt.error());
  });
  transport->connect();
  ASSERT_TRUE(server.waitFor(hasRequest));
  transport->sendPing([&](const Result<double, ModalTransportError>& rtt) {
    ASSERT_FALSE(rtt.ok());
    errors.push_back(rtt.error());
  });
  queue_->runUntilIdle();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.code(), -3);
    EXPECT_EQ(error.description(), "WebSocket not connected");
  }
}

TEST_F(TransportTest, AMeasuringPingAfterOpeningGivesTheRoundTripInSeconds) {
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  std::optional<Result<double, ModalTransportError>> result;
  transport->sendPing([&](const Result<double, ModalTransportError>& rtt) { result = rtt; });
  ASSERT_TRUE(queue_->runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok());
  // The round trip is reported in seconds, so on a local connection it lies above zero and below
  // ten.
  EXPECT_GT(result->value(), 0.0);
  EXPECT_LT(result->value(), 10.0);
  // The server counts exactly one ping for this measurement.
  EXPECT_EQ(server.connections()[0].pingsReceived, 1u);
  // A measuring ping is not a terminal event.
  EXPECT_EQ(delegate_->terminalCount(), 0u);
}

TEST_F(TransportTest, APingForATransportThatIsGoneReportsTransportReleased) {
  // The ping's answer comes only when the queue runs, and the transport is released before that,
  // so the answer is -2 rather than the not-connected -3.
  auto transport = makeTransport("ws://127.0.0.1:9/ws");
  std::optional<ModalTransportError> error;
  transport->sendPing([&](const Result<double, ModalTransportError>& rtt) {
    ASSERT_FALSE(rtt.ok());
    error = rtt.error();
  });
  transport.reset();
  queue_->runUntilIdle();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), -2);
  EXPECT_EQ(error->description(), "Transport released");
}

TEST_F(TransportTest, KeepAlivePingsGoOutEveryIntervalOnceOpen) {
  FakeRenderServer server;
  auto transport = makeTransport(server.url("/ws"), "", 5, /*pingInterval=*/30);
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  // With a 30-second interval, 29 s of queue time after open sends no ping, the 30th second sends
  // the first ping and another 30 s send the second.
  queue_->advance(29s);
  const auto pings = [&] { return server.connections()[0].pingsReceived; };
  EXPECT_EQ(pings(), 0u);
  queue_->advance(1s);
  // Arrival is awaited on the server side, because the ping still has to travel over the network
  // after the timer fires.
  ASSERT_TRUE(server.waitFor([](const Connections& c) { return c[0].pingsReceived == 1; }));
  queue_->advance(30s);
  ASSERT_TRUE(server.waitFor([](const Connections& c) { return c[0].pingsReceived == 2; }));
  // After close, 60 more seconds of queue time, two more intervals, must add no ping, and the
  // owner's own close is not a terminal event.
  transport->close(1001);
  queue_->advance(60s);
  drainLateEvents();
  EXPECT_EQ(pings(), 2u);
  EXPECT_EQ(delegate_->terminalCount(), 0u);
}

TEST_F(TransportTest, AServerThatStopsReadingCannotStallTheOwnersClose) {
  // Once the socket buffers are full, the writes cannot finish; the owner's close must neither
  // wait for them nor report anything about them.
  FakeRenderServer server;
  // The server stops reading as soon as the connection opens, so the socket buffers fill up.
  server.setOpenHandler([](ServerConnection& connection) { connection.stopReading(); });
  auto transport = makeTransport(server.url("/ws"));
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  size_t completions = 0;
  // Sixty-four writes of 1 MiB each, 64 MiB in total, are more than the buffers can hold, so some
  // completions cannot run.
  for (int index = 0; index < 64; ++index) {
    transport->send(std::make_shared<const Bytes>(Bytes(1 << 20, 1)),
                    [&](const auto&) { ++completions; });
  }
  // The queue runs for at most 300 ms, and fewer than 64 completions must have run by then.
  queue_->runUntil([&] { return completions >= 64; }, 300ms);
  const size_t completedBeforeClose = completions;
  EXPECT_LT(completedBeforeClose, 64u);
  // Close returns at once with the task gone; afterwards no further completion runs and no event
  // beyond the open is recorded.
  transport->close(1001);
  EXPECT_FALSE(transport->hasTask());
  drainLateEvents();
  EXPECT_EQ(completions, completedBeforeClose);
  EXPECT_EQ(delegate_->events.size(), 1u);
}

// Same fixture, with a TLS server that is given no certificate, so it presents a self-signed one;
// the SHA-256 of that certificate is the pin used in these tests.
class PinnedTransportTest : public TransportTest {
 protected:
  FakeRenderServer server_{FakeRenderServer::Options{.tls = true, .certificate = std::nullopt}};
};

TEST_F(PinnedTransportTest, TheMatchingPinAcceptsASelfSignedCertificate) {
  // Pinning the server's own certificate hash lets the handshake through, and the token then
  // reaches the server in the Authorization header.
  auto transport = makeTransport(server_.url("/ws"), "secret", 5, 30, server_.certificate().sha256);
  transport->connect();
  ASSERT_TRUE(waitForOpen());
  const auto record = server_.connections()[0];
  ASSERT_TRUE(record.request.has_value());
  EXPECT_EQ(record.request->header("Authorization"), "Bearer secret");
  transport->close(1001);
}

TEST_F(PinnedTransportTest, AnotherPinFailsOnceBeforeAnyRequestReachesTheServer) {
  CertificatePin wrong = server_.certificate().sha256;
  // Flipping the lowest bit of the last of the 32 hash bytes gives a pin that differs by a single
  // bit.
  wrong[31] ^= 0x01;
  auto transport = makeTransport(server_.url("/ws"), "secret", 5, 30, wrong);
  transport->connect();
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(server_.waitFor(ended));
  drainLateEvents();

  ASSERT_EQ(delegate_->events.size(), 1u);
  ASSERT_EQ(delegate_->events[0].kind, TransportEvent::Kind::fail);
  const auto* error = delegate_->events[0].error->connectionError();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, net::WebSocketErrorCode::certificatePinMismatch);
  const auto record = server_.connections()[0];
  // The server sees the TLS handshake fail and never receives an HTTP request, so the token never
  // leaves the client.
  EXPECT_TRUE(record.tlsHandshakeFailed);
  EXPECT_FALSE(record.request.has_value());
}

TEST_F(PinnedTransportTest, WithoutAPinASelfSignedCertificateIsRefused) {
  // With no pin, default verification rejects the certificate, and the error's description must
  // mention that it is self-signed.
  auto transport = makeTransport(server_.url("/ws"), "secret");
  transport->connect();
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(server_.waitFor(ended));
  drainLateEvents();

  ASSERT_EQ(delegate_->events.size(), 1u);
  ASSERT_EQ(delegate_->events[0].kind, TransportEvent::Kind::fail);
  const auto* error = delegate_->events[0].error->connectionError();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, net::WebSocketErrorCode::tlsFailed);
  EXPECT_NE(error->description.find("self-signed"), std::string::npos) << error->description;
  EXPECT_FALSE(server_.connections()[0].request.has_value());
}

TEST(TransportRequestTimeout, IsTheLargerOfSixtySecondsAndTheConnectTimeoutPlusFive) {
  const std::vector<std::pair<double, double>> cases = {
      {300, 305}, {5, 60}, {55, 60}, {56, 61}, {0.25, 60}};
  for (const auto& [connectTimeout, expected] : cases) {
    EXPECT_DOUBLE_EQ(ModalWebSocketTransport::requestTimeout(connectTimeout), expected)
        << connectTimeout;
  }
}

TEST_F(TransportTest, APlainAddressToAnotherMachineFailsBeforeAnyConnection) {
  // The token must never travel in clear: no name lookup, no TCP connection.
  auto transport = makeTransport("ws://render.example.com/ws", "secret");
  transport->connect();
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_EQ(delegate_->events[0].kind, TransportEvent::Kind::fail);
  const auto* error = delegate_->events[0].error->connectionError();
  ASSERT_NE(error, nullptr);
  // The failure is typed as insecureAddress, not as a name lookup or connect error.
  EXPECT_EQ(error->code, net::WebSocketErrorCode::insecureAddress);
}

}  // namespace
}  // namespace vorlane
