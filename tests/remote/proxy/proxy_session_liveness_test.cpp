/*
 * Tests the liveness features of ProxyRemoteSession: the heartbeat watchdog that fails a silent
 * session, the periodic "stream stats" log and its one-way stall warnings, and how websocket
 * closes and transport errors become failure messages and classes. ProxyLivenessTest measures time
 * in seconds from a recorded start. The shared manual clock moves only when a test advances it, so
 * each threshold can be checked just before and just after it is crossed. Table-driven tests build
 * a fresh transport, delegate and log capture for every case, because the fixture holds only one
 * of each and the queue and its clock carry over between cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/remote/proxy/proxy_remote_session.h"
#include "tests/remote/proxy/proxy_session_fixture.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace rs = render_server;
using State = ProxyRemoteSession::State;

// The bytes begin with the JPEG start-of-image marker and end with the end-of-image marker.
const Bytes kJPEG = {0xFF, 0xD8, 0x07, 0xFF, 0xD9};

class ProxyLivenessTest : public ProxySessionTest {
 protected:
  std::shared_ptr<ProxyRemoteSession> makeTimedSession(double ping, double connectTimeout) {
    auto s = settings();
    s.pingInterval = ping;
    s.connectTimeout = connectTimeout;
    return makeSession(s);
  }
  // Advances the clock to `seconds` after the start of the test.
  void advanceTo(double seconds) {
    // The target is absolute from start_, so repeated calls do not add up. For example, at 2 s,
    // advanceTo(3.0) advances 1 s. The advance goes through the queue so that timers falling due
    // before the target fire.
    const auto target =
        start_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    queue->advance(target - queue->clock().now());
  }
  // Offers a frame and then completes the oldest pending send, so the frame counts as sent and as
  // completed at the same instant.
  void offerAndAcknowledge() {
    session->setLatestJPEG(shared(kJPEG));
    transport->completeNextSend();
  }

  // Set when the fixture is built; the table-driven tests reset it for each case.
  MonotonicTime start_ = queue->clock().now();
};

// The cases imply a threshold of twice the ping, except while selecting a video, where it is the
// larger of the connect timeout and twice the ping: 300 against 60 gives 300, and 20 against 60
// gives 60. Failure needs staleness strictly above the threshold when the watchdog ticks. With
// ping 1 s the threshold is 2 s, 2 s of silence passes, and the tick at 3 s fails. A 0.5 s ping
// still ticks once a second, so its 1 s threshold fails at 2 s.
TEST_F(ProxyLivenessTest, HeartbeatThresholds) {
  struct Case {
    std::string name;
    double ping;
    double connectTimeout;
    // The state the session is brought into at time 0.
    State state;
    // Seconds after which the failure is still not reported, and by which it is.
    double quietUntil;
    std::optional<double> failedBy;
    // The threshold the stale entry reports.
    std::string threshold;
  };
  const std::vector<Case> cases = {
      {"ping 1 s: fails after more than 2 s", 1, 5, State::initializing, 2.0, 3.0, "2.0"},
      {"default: fails after more than 60 s", 30, 300, State::initializing, 60, 90, "60.0"},
      {"selecting a video: 200 s are fine, 301 s are not", 30, 300, State::selectingVideo, 300, 330,
       "300.0"},
      {"selecting a video with a short connect timeout keeps twice the ping", 30, 20,
       State::selectingVideo, 60, 90, "60.0"},
      {"a ping below a second ticks every second, threshold unclamped", 0.5, 5, State::initializing,
       1.0, 2.0, "1.0"},
      {"waiting for a video", 30, 300, State::waitingForVideo, 60, 90, "60.0"},
      {"streaming", 30, 300, State::streaming, 60, 90, "60.0"},
      {"still connecting: the transport's timeout rules", 1, 5, State::connecting, 1000,
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue is reused, so start_ must be reset to the current time before this case's session
    // starts.
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    logs->clear();
    start_ = queue->clock().now();
    makeTimedSession(c.ping, c.connectTimeout);
    session->start();
    queue->runUntilIdle();
    // The connecting case never opens the transport, so no heartbeat is checked and even 1000 s
    // stay quiet.
    if (c.state != State::connecting)
      transport->open();
    if (c.state == State::selectingVideo || c.state == State::streaming) {
      // An init_ok that lists a video leads to selectingVideo; the init_ok with an empty list
      // below leads to waitingForVideo.
      transport->receiveText(rs::initOk("u", {rs::sampleVideo(7)}));
    }
    if (c.state == State::waitingForVideo)
      transport->receiveText(rs::initOk("u", {}));
    if (c.state == State::streaming) {
      transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
    }
    ASSERT_EQ(session->state(), c.state);

    advanceTo(c.quietUntil);
    EXPECT_TRUE(delegate->failures.empty());
    if (!c.failedBy) {
      continue;
    }
    advanceTo(*c.failedBy);
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(delegate->failures[0].message, "Proxy server unresponsive (no heartbeat)");
    EXPECT_EQ(delegate->failures[0].failureClass, ProxyFailureClass::retryable);
    const auto stale = logsNamed("server heartbeat stale; surfacing failure to reconnect");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_TRUE(stale[0].userVisible);
    EXPECT_EQ(stale[0].level, LogLevel::warning);
    EXPECT_EQ(stale[0].category, LogCategory::proxy);
    // stale_seconds equals failedBy because the tick that reports comes exactly at that time, and
    // there has been no activity since time 0.
    EXPECT_EQ(stale[0].metadata, (LogMetadata{{"host", "render.test"},
                                              {"stale_seconds", formatFixed(*c.failedBy, 1)},
                                              {"threshold_seconds", c.threshold}}));
    // The watchdog retires after one report.
    advanceTo(*c.failedBy + 10 * c.ping);
    EXPECT_EQ(delegate->failures.size(), 1u);
    // Stops the session so its timers do not fire while later cases advance the shared clock.
    session->stop();
    queue->runUntilIdle();
  }
}

// The session only reaches the initializing state, with a 60 s threshold. Activity comes at 50,
// 100 … 300 s, so the last message is at 300 s. At 360 s the silence is exactly 60 s and nothing
// fails; the tick at 390 s reports.
TEST_F(ProxyLivenessTest, EveryReceivedMessageCountsAsActivity) {
  makeTimedSession(30, 300);
  startAndOpen();
  // A ping from the server every 50 s keeps a 60 s threshold satisfied for ever.
  for (int i = 1; i <= 6; ++i) {
    advanceTo(50.0 * i);
    if (i % 2 == 0) {
      transport->receiveText(rs::serverPing());
    } else {
      // Binary frames reset the heartbeat just as text does, even before streaming starts.
      transport->receiveData(rs::jpegFrame(kJPEG));
    }
  }
  advanceTo(360);  // 60 s of silence is not more than the threshold
  EXPECT_TRUE(delegate->failures.empty());
  advanceTo(390);
  EXPECT_EQ(delegate->failures.size(), 1u);
}

TEST_F(ProxyLivenessTest, StoppingEndsTheWatchdog) {
  makeTimedSession(1, 5);
  startAndOpen();
  session->stop();
  queue->runUntilIdle();
  advanceTo(100);
  EXPECT_TRUE(delegate->failures.empty());
}

TEST_F(ProxyLivenessTest, OneWayStallSequence) {
  makeSession();
  streamVideo7();
  // Each window offers and acknowledges `sent` frames, receives `received` frames, then advances
  // one stats interval so the window is logged.
  auto windowWith = [&](int sent, int received) {
    for (int i = 0; i < sent; ++i)
      offerAndAcknowledge();
    for (int i = 0; i < received; ++i)
      transport->receiveData(rs::jpegFrame(kJPEG));
    queue->advance(ProxyRemoteSession::kStatsInterval);
  };
  const std::string stall = "one-way stall: client→server OK, server→client silent";
  struct Window {
    int sent;
    int received;
    size_t stats;
    size_t stallWarnings;
    size_t cleared;
  };
  // A warning comes on the second window in a row with sends and nothing received, and only once
  // per series. An idle window logs no statistics. A received frame ends the series and logs that
  // it has cleared.
  const std::vector<Window> windows = {
      {3, 0, 1, 0, 0},  // frames up, nothing back: statistics only
      {3, 0, 2, 1, 0},  // the second such window warns
      {3, 0, 3, 1, 0},  // a third adds nothing
      {0, 0, 3, 1, 0},  // idle: not even statistics
      {2, 1, 4, 1, 1},  // a frame came back
      {3, 0, 5, 1, 1},  // a new series starts from one
      {3, 0, 6, 2, 1},
  };
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    windowWith(windows[i].sent, windows[i].received);
    EXPECT_EQ(logsNamed("stream stats").size(), windows[i].stats);
    EXPECT_EQ(logsNamed(stall).size(), windows[i].stallWarnings);
    EXPECT_EQ(logsNamed("one-way stall cleared").size(), windows[i].cleared);
  }
  EXPECT_TRUE(delegate->failures.empty()) << "a stall alone never fails the session";
  const auto warning = logsNamed(stall).at(0);
  EXPECT_EQ(warning.level, LogLevel::warning);
  // Two windows with three sends each give 6 sent since open. The 10 stale seconds equal two
  // windows of 5 s each.
  EXPECT_EQ(warning.metadata.at("stall_windows"), "2");
  EXPECT_EQ(warning.metadata.at("sent_since_open"), "6");
  EXPECT_EQ(warning.metadata.at("received_since_open"), "0");
  EXPECT_EQ(warning.metadata.at("stale_seconds"), "10");
  EXPECT_EQ(logsNamed("one-way stall cleared").at(0).metadata,
            (LogMetadata{{"host", "render.test"}, {"received_per_5s", "1"}}));
}

// The first window holds one send completed at once and a second send at 4 ms still in flight. The
// four gaps 5, 20, 60 and 120 ms give p50 60 and p90 120. Two gaps are above 50 ms and one above
// 100 ms, and only the 5 ms gap is under 10 ms. Timings this stream does not supply show "n/a".
TEST_F(ProxyLivenessTest, StreamStatsMetadata) {
  makeSession();
  streamVideo7();
  // Window 1: two sends, the first acknowledged at once; five frames with gaps 5, 20, 60, 120 ms.
  offerAndAcknowledge();
  // Moves the clock only, which puts the second send and the first received frame 4 ms after the
  // first send.
  queue->fakeClock().advance(4ms);
  session->setLatestJPEG(shared(kJPEG));
  transport->receiveData(rs::jpegFrame(kJPEG));
  for (auto gap : {5ms, 20ms, 60ms, 120ms}) {
    queue->fakeClock().advance(gap);
    transport->receiveData(rs::jpegFrame(kJPEG));
  }
  advanceTo(5);
  auto stats = logsNamed("stream stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].level, LogLevel::info);
  EXPECT_EQ(stats[0].metadata, (LogMetadata{{"round_trip_ms", "n/a"},
                                            {"server_ms", "n/a"},
                                            {"client_mediapipe_ms", "n/a"},
                                            {"sent_per_5s", "2"},
                                            {"send_completed_per_5s", "1"},
                                            {"send_failed_per_5s", "0"},
                                            {"send_inflight", "1"},
                                            {"avg_send_completion_ms", "0.0"},
                                            {"max_send_completion_ms", "0.0"},
                                            {"received_per_5s", "5"},
                                            {"sent_total", "2"},
                                            {"send_completed_total", "1"},
                                            {"send_failed_total", "0"},
                                            {"received_total", "5"},
                                            {"gap_ms_p50", "60"},
                                            {"gap_ms_p90", "120"},
                                            {"gap_ms_max", "120"},
                                            {"gaps_over_50ms", "2"},
                                            {"gaps_over_100ms", "1"},
                                            {"gaps_under_10ms", "1"}}));

  // Window 2: the send in flight since 4 ms completes at 5.007 s, one more goes; nothing
  // received.
  queue->fakeClock().advance(7ms);
  // The send offered at 0.004 s completes at 5.007 s, a completion time of 5003 ms.
  transport->completeNextSend();
  session->setLatestJPEG(shared(kJPEG));
  advanceTo(10);
  stats = logsNamed("stream stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].metadata.at("send_completed_per_5s"), "1");
  EXPECT_EQ(stats[1].metadata.at("avg_send_completion_ms"), "5003.0");
  EXPECT_EQ(stats[1].metadata.at("max_send_completion_ms"), "5003.0");
  EXPECT_EQ(stats[1].metadata.at("sent_per_5s"), "1");
  EXPECT_EQ(stats[1].metadata.at("sent_total"), "3");
  EXPECT_EQ(stats[1].metadata.at("received_per_5s"), "0");
  // A window with no received frames shows "-" for each gap figure.
  EXPECT_EQ(stats[1].metadata.at("gap_ms_p50"), "-");
  EXPECT_EQ(stats[1].metadata.at("gap_ms_p90"), "-");
  EXPECT_EQ(stats[1].metadata.at("gap_ms_max"), "-");
  // No H.264 frame arrived in this window, and guard_hold_per_5s is absent from its entry.
  EXPECT_EQ(stats[1].metadata.count("guard_hold_per_5s"), 0u);
}

// The frames come at 0 and 40 ms; then, after 1000 ms and a new select_video_ok, one more frame
// arrives. That last frame is counted but adds no 1040 ms gap, so the largest gap stays 40.
TEST_F(ProxyLivenessTest, TheFirstFrameAfterAVideoSelectionAddsNoGap) {
  makeSession();
  streamVideo7();
  transport->receiveData(rs::jpegFrame(kJPEG));
  queue->fakeClock().advance(40ms);
  transport->receiveData(rs::jpegFrame(kJPEG));
  queue->fakeClock().advance(1000ms);
  transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
  transport->receiveData(rs::jpegFrame(kJPEG));
  queue->advance(ProxyRemoteSession::kStatsInterval);
  const auto stats = logsNamed("stream stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].metadata.at("gap_ms_max"), "40");
  EXPECT_EQ(stats[0].metadata.at("received_per_5s"), "3");
}

// Frames arriving while initializing are not reported yet. They are kept and counted in the first
// window after streaming begins.
TEST_F(ProxyLivenessTest, FramesBeforeStreamingCountInTheFirstStreamingWindow) {
  makeSession();
  startAndOpen();
  const Bytes delta = {0, 0, 0, 1, 0x41, 0x9A};
  // An H.264 delta frame carrying hold metadata; it is what makes guard_hold_per_5s read "1/1"
  // below.
  transport->receiveData(rs::h264Frame(false, delta, R"({"hold":true})"));
  queue->fakeClock().advance(30ms);
  transport->receiveData(rs::jpegFrame(kJPEG));
  advanceTo(5);
  EXPECT_TRUE(logsNamed("stream stats").empty()) << "no statistics while initializing";

  transport->receiveText(rs::initOk("u", {rs::sampleVideo(7)}));
  transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
  advanceTo(10);
  auto stats = logsNamed("stream stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].metadata.at("received_per_5s"), "2");
  EXPECT_EQ(stats[0].metadata.at("gap_ms_p50"), "30");
  EXPECT_EQ(stats[0].metadata.at("guard_hold_per_5s"), "1/1");
  advanceTo(15);
  // Nothing arrives between 10 and 15 s, so no entry is added.
  EXPECT_EQ(logsNamed("stream stats").size(), 1u) << "an idle window is not logged";
}

// kMaxArrivalGaps + 500 frames give kMaxArrivalGaps + 499 gaps of 1 ms each. Every frame is
// counted, but only kMaxArrivalGaps gaps are kept for the window.
TEST_F(ProxyLivenessTest, GapsKeptForOneWindowAreBounded) {
  makeSession();
  startAndOpen();
  // A server streaming long before the video is confirmed: no statistics empty the list meanwhile.
  const size_t frames = ProxyRemoteSession::kMaxArrivalGaps + 500;
  for (size_t i = 0; i < frames; ++i) {
    transport->receiveData(rs::jpegFrame(kJPEG));
    queue->fakeClock().advance(1ms);
  }
  transport->receiveText(rs::initOk("u", {rs::sampleVideo(7)}));
  transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
  queue->advance(ProxyRemoteSession::kStatsInterval);
  const auto stats = logsNamed("stream stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back().metadata.at("received_per_5s"), formatUInt(frames));
  EXPECT_EQ(stats.back().metadata.at("gaps_under_10ms"),
            formatUInt(ProxyRemoteSession::kMaxArrivalGaps));
}

// Normal closure (1000) gives a fixed message and leaves out the reason. 1013 reports server busy,
// adding the reason when there is one. 4000 is fatal and never shows its reason. 4401 and 4403
// report rejected authorization. Any other code is shown in parentheses, followed by the reason
// when there is one.
TEST_F(ProxyLivenessTest, CloseCodeTable) {
  struct Case {
    int code;
    std::optional<std::string> reason;
    std::string message;
    ProxyFailureClass failureClass;
  };
  const std::vector<Case> cases = {
      {1000, "bye", "Proxy websocket closed", ProxyFailureClass::retryable},
      {1000, std::nullopt, "Proxy websocket closed", ProxyFailureClass::retryable},
      {1013, "busy until 5", "Server is in use by another device: busy until 5",
       ProxyFailureClass::serverBusy},
      {1013, std::nullopt, "Server is in use by another device", ProxyFailureClass::serverBusy},
      {4000, "taken", "Another viewer took over the demo server", ProxyFailureClass::fatal},
      {4401, std::nullopt, "Proxy authorization failed", ProxyFailureClass::authorizationRejected},
      {4403, "expired", "Proxy authorization failed: expired",
       ProxyFailureClass::authorizationRejected},
      {1006, std::nullopt, "Proxy websocket closed (1006)", ProxyFailureClass::retryable},
      {1011, "crash", "Proxy websocket closed (1011): crash", ProxyFailureClass::retryable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    logs->clear();
    makeSession();
    streamVideo7();
    transport->serverClose(c.code, c.reason);
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(delegate->failures[0].message, c.message);
    EXPECT_EQ(toString(delegate->failures[0].failureClass), std::string(toString(c.failureClass)));
    // The failure is reported, but the state is left unchanged.
    EXPECT_EQ(session->state(), State::streaming) << "the owner tears the session down";
    const auto closed = logsNamed("websocket closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].metadata.at("code"), formatInt(c.code));
    // A missing reason is logged as "-".
    EXPECT_EQ(closed[0].metadata.at("reason"), c.reason.value_or("-"));
  }
}

// After stop, a server close is still logged, with the traffic counters. Neither the close nor the
// later transport error reaches the delegate, and the error is not logged.
TEST_F(ProxyLivenessTest, ACloseAfterStopIsLoggedAndReportsNothing) {
  makeSession();
  streamVideo7();
  offerAndAcknowledge();
  session->setLatestJPEG(shared(kJPEG));
  transport->receiveData(rs::jpegFrame(kJPEG));
  session->stop();
  queue->runUntilIdle();
  transport->serverClose(1006);
  transport->failWith(
      ModalTransportError::transport(ModalWebSocketTransportErrorCode::connectionTimedOut));
  EXPECT_TRUE(delegate->failures.empty());
  const auto closed = logsNamed("websocket closed");
  ASSERT_EQ(closed.size(), 1u);
  // Two frames were offered: one acknowledged and one still in flight, plus one frame received.
  EXPECT_EQ(closed[0].metadata, (LogMetadata{{"host", "render.test"},
                                             {"code", "1006"},
                                             {"reason", "-"},
                                             {"frames_sent", "2"},
                                             {"send_completed", "1"},
                                             {"send_failed", "0"},
                                             {"send_inflight", "1"},
                                             {"frames_received", "1"}}));
  EXPECT_TRUE(logsNamed("transport failed").empty());
}

// On the old engine, a handshake refused with 404 or 410 is fatal and carries the engine hint.
// Every other refusal or error is retryable and repeats the transport's description.
TEST_F(ProxyLivenessTest, TransportFailures) {
  struct Case {
    std::string name;
    bool isOldProxy;
    ModalTransportError error;
    std::string message;
    ProxyFailureClass failureClass;
  };
  const std::vector<Case> cases = {
      {"old engine, 404", true, ModalTransportError::handshakeRefused(404),
       "Old proxy gone. Settings → Advanced → Proxy engine: H.264 + TCP", ProxyFailureClass::fatal},
      {"old engine, 410", true, ModalTransportError::handshakeRefused(410),
       "Old proxy gone. Settings → Advanced → Proxy engine: H.264 + TCP", ProxyFailureClass::fatal},
      {"old engine, 500", true, ModalTransportError::handshakeRefused(500),
       "Proxy transport failed: The server refused the WebSocket handshake (HTTP 500)",
       ProxyFailureClass::retryable},
      {"new engine, 404", false, ModalTransportError::handshakeRefused(404),
       "Proxy transport failed: The server refused the WebSocket handshake (HTTP 404)",
       ProxyFailureClass::retryable},
      {"connect timeout", false,
       ModalTransportError::transport(ModalWebSocketTransportErrorCode::connectionTimedOut),
       "Proxy transport failed: WebSocket connection timed out", ProxyFailureClass::retryable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingProxyDelegate>();
    logs->clear();
    auto s = settings();
    s.isOldProxy = c.isOldProxy;
    makeSession(s);
    session->start();
    queue->runUntilIdle();
    transport->failWith(c.error);
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(delegate->failures[0].message, c.message);
    EXPECT_EQ(delegate->failures[0].failureClass, c.failureClass);
    const auto logged = logsNamed("transport failed");
    // Fatal results are reported without a "transport failed" error log; retryable ones log the
    // host and the error description.
    if (c.failureClass == ProxyFailureClass::fatal) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].level, LogLevel::error);
      EXPECT_EQ(logged[0].metadata,
                (LogMetadata{{"host", "render.test"}, {"error", c.error.description()}}));
    }
  }
}

}  // namespace
}  // namespace vorlane::testing
