/*
 * Checks the control side of a proxy remote session. This covers the state machine driven by
 * start, the transport opening, server texts and selectVideo; the texts sent during the handshake;
 * how a video is picked from init_ok; the H264 confirmation; fatal decode and protocol failures;
 * notifications passed to the delegate; logging around connect and stop; and the rule that queued
 * operations run on the session's queue. Conversations are tables of Steps run in order, with the
 * queues drained after each step and the state checked against what the step expects.
 */
#include "app/remote/proxy/proxy_remote_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/remote/proxy/proxy_session_fixture.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using State = ProxyRemoteSession::State;
namespace rs = render_server;

// One step of a conversation and the state the session is in afterwards.
struct Step {
  std::string what;
  // Takes both the session and the fake transport, so one step type covers calls made by the owner
  // and messages from the server.
  std::function<void(ProxyRemoteSession&, FakeModalTransport&)> act;
  State expected;
};

class ProxyProtocolTest : public ProxySessionTest {
 protected:
  // Queues are drained after each act because session work runs on the queue. A conversation also
  // passes only if it ends without any delegate failure.
  void runSteps(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      step.act(*session, *transport);
      runQueues();
      EXPECT_EQ(toString(session->state()), std::string(toString(step.expected))) << step.what;
    }
    EXPECT_TRUE(delegate->failures.empty());
  }
  void server(const std::string& text) { transport->receiveText(text); }
};

// start() puts the session in connecting before the transport opens.
Step start() {
  return {"start", [](ProxyRemoteSession& s, FakeModalTransport&) { s.start(); },
          State::connecting};
}
// Once the transport opens, the session sends init and waits in initializing.
Step open() {
  return {"open", [](ProxyRemoteSession&, FakeModalTransport& t) { t.open(); },
          State::initializing};
}
// The message is captured by value because the Step outlives the argument.
Step text(const std::string& what, std::string message, State expected) {
  return {what, [message](ProxyRemoteSession&, FakeModalTransport& t) { t.receiveText(message); },
          expected};
}
Step select(int64_t id, State expected) {
  return {"selectVideo " + formatInt(id),
          [id](ProxyRemoteSession& s, FakeModalTransport&) { s.selectVideo(id); }, expected};
}
Step stop() {
  return {"stop", [](ProxyRemoteSession& s, FakeModalTransport&) { s.stop(); }, State::stopped};
}

// selectVideo is ignored while initializing or selecting. A repeated select_video_ok keeps
// streaming. An empty init_ok waits for a video, and a later init_ok starts a new selection. A
// queued server ping after stop() leaves the session stopped.
TEST_F(ProxyProtocolTest, StateSequences) {
  const auto video7 = rs::sampleVideo(7);
  const auto video9 = rs::sampleVideo(9);
  const std::vector<std::pair<std::string, std::vector<Step>>> conversations = {
      {"choose, stream, switch video",
       {start(), open(), select(9, State::initializing),  // ignored while initializing
        text("init_ok", rs::initOk("u", {video7, video9}), State::selectingVideo),
        select(9, State::selectingVideo),  // ignored while selecting
        text("select_video_ok", rs::selectVideoOk(video7), State::streaming),
        select(9, State::selectingVideo),
        text("select_video_ok 9", rs::selectVideoOk(video9), State::streaming),
        text("select_video_ok again", rs::selectVideoOk(video9), State::streaming), stop()}},
      {"no videos, then one is chosen",
       {start(), open(), text("init_ok empty", rs::initOk("u", {}), State::waitingForVideo),
        select(9, State::selectingVideo),
        text("select_video_ok", rs::selectVideoOk(video9), State::streaming),
        text("a later init_ok", rs::initOk("u", {video7}), State::selectingVideo), stop()}},
      {"stopped before opening",
       {start(), stop(),
        // A message still queued when stop() ran is processed; a ping changes nothing.
        text("server_ping", rs::serverPing(), State::stopped)}},
  };
  for (const auto& [name, steps] : conversations) {
    SCOPED_TRACE(name);
    // A fresh transport and delegate per conversation, so no records carry over.
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    makeSession();
    runSteps(steps);
  }
}

// Only three texts go out: init, the selection of 7 (the first listed, no preference set), and 9
// once streaming. The selectVideo made while selecting sends nothing.
TEST_F(ProxyProtocolTest, TextsSentInTheHandshake) {
  makeSession();
  startAndOpen();
  server(rs::initOk("u", {rs::sampleVideo(7), rs::sampleVideo(9)}));
  session->selectVideo(9);  // still selecting: nothing sent
  runQueues();
  server(rs::selectVideoOk(rs::sampleVideo(7)));
  session->selectVideo(9);
  runQueues();
  EXPECT_THAT(transport->texts(),
              ElementsAre(R"({"type":"init"})", R"({"type":"select_video","video_id":7})",
                          R"({"type":"select_video","video_id":9})"));
  EXPECT_EQ(transport->connectCount, 1);
  // The delegate's events, in the order it was told.
  EXPECT_THAT(delegate->events, ElementsAre("connected", "videos", "connected", "needs key frame",
                                            "selected 7", "connected"));
}

// A preferred id is used when it is listed; otherwise the first listed video is chosen. An empty
// list sends no select_video and leaves the session waiting for a video.
TEST_F(ProxyProtocolTest, VideoChoice) {
  struct Case {
    std::optional<int64_t> preferred;
    std::vector<int64_t> listed;
    std::optional<int64_t> chosen;
  };
  const std::vector<Case> cases = {
      {9, {7, 9}, 9}, {5, {7, 9}, 7}, {std::nullopt, {7, 9}, 7}, {9, {}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred ? formatInt(*c.preferred) : "auto");
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    auto s = settings();
    s.selectedVideoID = c.preferred;
    makeSession(s);
    startAndOpen();
    std::vector<ModalVideoSummary> videos;
    for (int64_t id : c.listed)
      videos.push_back(rs::sampleVideo(id));
    server(rs::initOk("u", videos));
    ASSERT_EQ(delegate->videos.size(), 1u);
    EXPECT_EQ(delegate->videos[0].ids, c.listed);
    EXPECT_EQ(delegate->videos[0].selected, c.chosen);
    const auto texts = transport->texts();
    if (c.chosen) {
      EXPECT_EQ(texts.back(), R"({"type":"select_video","video_id":)" + formatInt(*c.chosen) + "}");
      EXPECT_EQ(session->state(), State::selectingVideo);
    } else {
      EXPECT_THAT(texts, ElementsAre(R"({"type":"init"})"));
      EXPECT_EQ(delegate->events.back(), "no videos");
      EXPECT_EQ(session->state(), State::waitingForVideo);
    }
  }
}

// When H264 is expected, init_ok must carry h264 true, and false or a missing field is a fatal
// failure. When H264 is not expected, the field is ignored either way.
TEST_F(ProxyProtocolTest, InitOkMustConfirmH264WhenExpected) {
  struct Case {
    bool expectsH264;
    std::optional<bool> h264;
    bool fails;
  };
  const std::vector<Case> cases = {{true, true, false},          {true, false, true},
                                   {true, std::nullopt, true},   {false, false, false},
                                   {false, std::nullopt, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "expects " << c.expectsH264 << " h264 "
                                      << (c.h264 ? (*c.h264 ? "true" : "false") : "absent"));
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    auto s = settings();
    s.expectsH264 = c.expectsH264;
    makeSession(s);
    startAndOpen();
    server(rs::initOk("u", {rs::sampleVideo(7)}, std::nullopt, std::nullopt, c.h264));
    if (c.fails) {
      ASSERT_EQ(delegate->failures.size(), 1u);
      EXPECT_EQ(delegate->failures[0].message,
                "No H.264 here. Settings → Advanced → Proxy engine: Old version");
      EXPECT_EQ(delegate->failures[0].failureClass, ProxyFailureClass::fatal);
      // Nothing else happens: no video list, no selection, the state stays.
      EXPECT_TRUE(delegate->videos.empty());
      // Only the init text went out.
      EXPECT_EQ(transport->texts().size(), 1u);
      EXPECT_EQ(session->state(), State::initializing);
    } else {
      EXPECT_TRUE(delegate->failures.empty());
      EXPECT_EQ(session->state(), State::selectingVideo);
    }
  }
}

// Decode failures keep a fixed prefix followed by some detail. A type in capitals and an init_ok
// with only a video list both fail to decode. source_ready and loop messages are unexpected here.
// Error texts join code and message as "Proxy error <code>: <message>" without trimming spaces.
TEST_F(ProxyProtocolTest, FatalProtocolFailures) {
  struct Case {
    std::string text;
    std::string message;
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"not json", "Failed to decode proxy message: ", true},
      {rs::objectWithoutType(), "Failed to decode proxy message: ", true},
      {R"({"type":"INIT_OK"})", "Failed to decode proxy message: ", true},
      {R"({"type":"init_ok","videos":[]})", "Failed to decode proxy message: ", true},
      {rs::sourceReady(), "Unexpected proxy control message", false},
      {rs::loopStarted(10, 30), "Unexpected proxy control message", false},
      {rs::loopComplete(10), "Unexpected proxy control message", false},
      {rs::error("", ""), "Proxy error : ", false},
      {rs::error(" busy", "try later "), "Proxy error  busy: try later ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    makeSession();
    startAndOpen();
    server(c.text);
    ASSERT_EQ(delegate->failures.size(), 1u);
    if (c.prefixOnly) {
      EXPECT_THAT(delegate->failures[0].message, StartsWith(c.message));
      // The detail after the prefix must not be empty.
      EXPECT_GT(delegate->failures[0].message.size(), c.message.size());
    } else {
      EXPECT_EQ(delegate->failures[0].message, c.message);
    }
    EXPECT_EQ(delegate->failures[0].failureClass, ProxyFailureClass::fatal);
    // A failure does not change the session's own state; the owner tears it down.
    EXPECT_EQ(session->state(), State::initializing);
  }
}

TEST_F(ProxyProtocolTest, NotificationsPassedToTheOwner) {
  makeSession();
  startAndOpen();
  delegate->events.clear();
  // Pings with or without an argument produce no event.
  server(rs::serverPing(12));
  server(rs::serverPing());
  EXPECT_TRUE(delegate->events.empty());
  server(rs::pipelineReady());
  server(rs::videoLoading(42));
  server(rs::needKey());
  EXPECT_THAT(delegate->events,
              ElementsAre("pipeline ready", "video loading 42", "needs key frame"));
  EXPECT_TRUE(delegate->failures.empty());
}

// Start runs and the handshake ends 250.7 ms later on the fake clock. The log shows "250", so the
// figure is kept in whole milliseconds without rounding up.
TEST_F(ProxyProtocolTest, ConnectingAndOpenLogs) {
  auto s = settings();
  s.selectedVideoID = 12;
  makeSession(s);
  session->start();
  queue->runUntilIdle();
  queue->fakeClock().advance(250ms + 700us);
  transport->open();

  const auto connecting = logsNamed("connecting");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].category, LogCategory::proxy);
  EXPECT_EQ(connecting[0].level, LogLevel::notice);
  EXPECT_EQ(connecting[0].metadata, (LogMetadata{{"host", "render.test"}, {"video_id", "12"}}));
  const auto open = logsNamed("websocket open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].userVisible);
  EXPECT_EQ(open[0].metadata, (LogMetadata{{"host", "render.test"}, {"handshake_ms", "250"}}));
}

// Without start() there is no start time, so the handshake is logged as 0. With no preferred video
// the id is logged as "auto".
TEST_F(ProxyProtocolTest, HandshakeTimeIsZeroWithoutStartAndVideoIsAuto) {
  makeSession();
  transport->connect();
  transport->open();
  EXPECT_EQ(logsNamed("websocket open").at(0).metadata.at("handshake_ms"), "0");
  session->start();
  queue->runUntilIdle();
  EXPECT_EQ(logsNamed("connecting").at(0).metadata.at("video_id"), "auto");
}

// stop() closes the socket with 1001, and afterwards control texts are refused. The stop log
// records the counters, all zero here because nothing was sent or received.
TEST_F(ProxyProtocolTest, StopClosesWith1001AndSilencesControlTexts) {
  makeSession();
  startAndOpen();
  session->sendControlText(R"({"type":"head","on":true})");
  EXPECT_EQ(transport->texts().back(), R"({"type":"head","on":true})");
  session->stop();
  queue->runUntilIdle();
  EXPECT_THAT(transport->closeCodes, ElementsAre(1001));
  EXPECT_TRUE(session->isStopped());
  // A control text after stop() is not sent, even were the transport still open.
  transport->connect();
  const size_t before = transport->sent.size();
  session->sendControlText(R"({"type":"pace","asap":true})");
  EXPECT_EQ(transport->sent.size(), before);

  const auto stopLog = logsNamed("stop requested");
  ASSERT_EQ(stopLog.size(), 1u);
  EXPECT_EQ(stopLog[0].metadata, (LogMetadata{{"host", "render.test"},
                                              {"frames_sent", "0"},
                                              {"send_completed", "0"},
                                              {"send_failed", "0"},
                                              {"send_inflight", "0"},
                                              {"frames_received", "0"}}));
}

// start() only queues its work, so nothing connects until the queue runs. A stop() followed at
// once by dropping the session still closes and logs. Other queued operations do nothing once the
// session is gone.
TEST_F(ProxyProtocolTest, HopOperationsRunOnTheQueueAndNotAfterTheSessionIsGone) {
  makeSession();
  session->start();
  EXPECT_EQ(transport->connectCount, 0);  // the body waits for the queue
  queue->runUntilIdle();
  EXPECT_EQ(transport->connectCount, 1);

  // The owner's teardown stops the session and drops it in the same turn: the stop still runs.
  session->stop();
  session.reset();
  queue->runUntilIdle();
  EXPECT_THAT(transport->closeCodes, ElementsAre(1001));
  EXPECT_EQ(logsNamed("stop requested").size(), 1u);

  // Other operations do nothing once the session is gone.
  transport = std::make_shared<FakeModalTransport>();
  makeSession();
  session->start();
  session->selectVideo(7);
  session.reset();
  queue->runUntilIdle();
  EXPECT_EQ(transport->connectCount, 0);
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(ProxyProtocolTest, OnQueueOperationsRefuseOtherThreads) {
  // The statement spawns a thread, so the threadsafe death test style is used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  makeSession();
  // sendH264 called from a thread other than the session's queue must abort the process.
  EXPECT_DEATH(
      {
        std::thread other([&] { session->sendH264(shared({0, 0, 0, 1, 0x65}), true); });
        other.join();
      },
      "");
}

}  // namespace
}  // namespace vorlane::testing
