/*
 * Tests TarvelRemoteSession alone, with FakeModalTransport playing the server on a manual queue.
 * The recording delegate merges statuses, progress and completion into one list of event strings,
 * and keeps frames and failures in lists of their own. makeSession builds a fresh transport,
 * delegate and session, so the table tests rebuild all three for each case. startAndOpen fixes the
 * call order: start, then drain the queue so that connect has run, then open. The tests cover the
 * state sequence, frame-header stripping, close-code classification, silence after stop, the
 * current-owner check, quality and log metadata.
 */
#include "app/remote/loop/tarvel_remote_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/capture/frames/frame_headers.h"
#include "platform/base/numbers.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/logging/capturing_log_sink.h"
#include "tests/fakes/render_server/render_server_messages.h"
#include "tests/remote/proxy/fake_modal_transport.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Kind = TarvelRemoteSession::State::Kind;
using State = TarvelRemoteSession::State;
namespace rs = render_server;

// This snapshot is 5 bytes long, which the "connecting" log reports as source_bytes "5".
const Bytes kSnapshot = {0xFF, 0xD8, 0x5A, 0xFF, 0xD9};

class RecordingLoopDelegate final : public TarvelRemoteSessionDelegate {
 public:
  // Switching `current` off makes the session treat this delegate as not its owner.
  bool isCurrentLoopSession(const TarvelRemoteSession&) const override { return current; }
  void loopSessionDidUpdateStatus(TarvelRemoteSession&, const std::string& status,
                                  bool connected) override {
    // A connected flag is appended to each status, so the expected event lists record it as well.
    events.push_back(status + (connected ? " (connected)" : " (not connected)"));
  }
  void loopSessionDidReceiveFrame(TarvelRemoteSession&, const SharedBytes& jpeg) override {
    frames.push_back(*jpeg);
  }
  void loopSessionDidReceiveFrameCount(TarvelRemoteSession&, int64_t received, int64_t total,
                                       int64_t fps) override {
    // Progress renders as "received/total at fps", for example "progress 1/3 at 24".
    events.push_back("progress " + formatInt(received) + "/" + formatInt(total) + " at " +
                     formatInt(fps));
  }
  void loopSessionDidComplete(TarvelRemoteSession&) override { events.push_back("complete"); }
  void loopSessionDidFail(TarvelRemoteSession&, const std::string& message) override {
    failures.push_back(message);
  }

  bool current = true;
  std::vector<std::string> events;
  std::vector<Bytes> frames;
  std::vector<std::string> failures;
};

class TarvelRemoteSessionTest : public ::testing::Test {
 protected:
  TarvelRemoteSessionTest() { LogCenter::shared().setFileLoggingEnabled(false); }

  void makeSession(uint8_t quality = 85) {
    transport = std::make_shared<FakeModalTransport>();
    delegate = std::make_shared<RecordingLoopDelegate>();
    session = TarvelRemoteSession::create(
        transport, queue, std::make_shared<const Bytes>(kSnapshot), quality, "loop.test");
    session->setDelegate(delegate);
  }
  void startAndOpen() {
    session->start();
    // Drains the queue so connect, which start posts, has reached the fake before the server side
    // opens.
    queue->runUntilIdle();
    transport->open();
  }
  // Plays a whole loop: source ready, the start, then `total` framed frames whose third byte is
  // the index.
  void receiveLoop(int64_t total, int64_t fps) {
    transport->receiveText(rs::sourceReady());
    transport->receiveText(rs::loopStarted(total, fps));
    for (int64_t i = 0; i < total; ++i) {
      transport->receiveData(rs::jpegFrame({0xFF, 0xD8, static_cast<uint8_t>(i), 0xFF, 0xD9}));
    }
  }
  // Matches captured entries on the exact message text and returns them in logging order.
  std::vector<LogEntry> logsNamed(const std::string& message) {
    std::vector<LogEntry> result;
    for (const auto& entry : logs->entries()) {
      if (entry.message == message)
        result.push_back(entry);
    }
    return result;
  }

  ScopedLogCapture logs;
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeModalTransport> transport;
  std::shared_ptr<RecordingLoopDelegate> delegate;
  std::shared_ptr<TarvelRemoteSession> session;
};

TEST_F(TarvelRemoteSessionTest, StatesAndStatusesOfALoopAttempt) {
  makeSession();
  struct Step {
    std::string what;
    std::function<void()> act;
    State state;
    std::vector<std::string> events;
  };
  const Bytes frame = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  // Each step acts, drains the queue, and then checks the resulting state and only the events of
  // that step. A frame before loop_started and a late frame after completion are delivered but add
  // no progress. A second loop_started resets the count to 0 with the new total and rate. Stop
  // moves the session to stopped and emits no event.
  const std::vector<Step> steps = {
      {"created", [] {}, State::of(Kind::connecting), {}},
      {"start",
       [&] { session->start(); },
       State::of(Kind::connecting),
       {"Connecting to Loop... (not connected)"}},
      {"open",
       [&] { transport->open(); },
       State::of(Kind::sendingSource),
       {"Sending Loop source frame... (connected)"}},
      {"source ready",
       [&] { transport->receiveText(rs::sourceReady("warming up")); },
       State::of(Kind::waitingForStart),
       {"Loop source ready... (connected)"}},
      {"a frame before the start is handed on, not counted",
       [&] { transport->receiveData(rs::jpegFrame(frame)); },
       State::of(Kind::waitingForStart),
       {}},
      {"loop started",
       [&] { transport->receiveText(rs::loopStarted(3, 24)); },
       State::receivingFrames(3, 24),
       {"Loop started (connected)", "progress 0/3 at 24"}},
      {"frame 1",
       [&] { transport->receiveData(rs::jpegFrame(frame)); },
       State::receivingFrames(3, 24),
       {"progress 1/3 at 24"}},
      {"frame 2",
       [&] { transport->receiveData(frame); },
       State::receivingFrames(3, 24),
       {"progress 2/3 at 24"}},
      {"a server ping is ignored",
       [&] { transport->receiveText(rs::serverPing()); },
       State::receivingFrames(3, 24),
       {}},
      {"a second start resets the count",
       [&] { transport->receiveText(rs::loopStarted(5, 30)); },
       State::receivingFrames(5, 30),
       {"Loop started (connected)", "progress 0/5 at 30"}},
      {"frame 1 again",
       [&] { transport->receiveData(frame); },
       State::receivingFrames(5, 30),
       {"progress 1/5 at 30"}},
      {"complete",
       [&] { transport->receiveText(rs::loopComplete(5)); },
       State::of(Kind::completed),
       {"Loop complete (connected)", "complete"}},
      {"a late frame is handed on, not counted",
       [&] { transport->receiveData(frame); },
       State::of(Kind::completed),
       {}},
      {"stop", [&] { session->stop(); }, State::of(Kind::stopped), {}},
  };
  // The steps run in order against one session, so each step's expected state depends on the steps
  // before it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    delegate->events.clear();
    step.act();
    queue->runUntilIdle();
    EXPECT_EQ(session->state(), step.state);
    EXPECT_EQ(delegate->events, step.events);
  }
  // Five frames are delivered: the early frame, frames 1 and 2, frame 1 again, and the late frame.
  EXPECT_EQ(delegate->frames.size(), 5u);
  EXPECT_TRUE(session->completedSuccessfully());
  // Stop closes the transport once, with 1001.
  EXPECT_THAT(transport->closeCodes, ElementsAre(1001));
  EXPECT_TRUE(delegate->failures.empty());
  // The snapshot went up once, as "JPG1" with the quality byte, and nothing else.
  ASSERT_EQ(transport->sent.size(), 1u);
  // The transport recorded one send: the snapshot, framed with quality 85.
  EXPECT_EQ(*transport->sent[0].data, addFrameHeader(kSnapshot, 85));
}

TEST_F(TarvelRemoteSessionTest, FrameHeaderIsStrippedOnlyFromLongerMessages) {
  struct Case {
    std::string name;
    Bytes message;
    std::optional<Bytes> delivered;
  };
  // Only messages longer than the 5-byte header lose it. An empty message is not delivered and
  // counts as no progress. A message of exactly 5 header-shaped bytes is delivered unchanged. Six
  // bytes leave just 0xAB. A bare JPEG passes through unchanged.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"5 bytes", {'J', 'P', 'G', '1', 80}, Bytes{'J', 'P', 'G', '1', 80}},
      {"6 bytes", {'J', 'P', 'G', '1', 80, 0xAB}, Bytes{0xAB}},
      {"JPG1 frame", rs::jpegFrame(kSnapshot), kSnapshot},
      {"bare JPEG", kSnapshot, kSnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeSession();
    startAndOpen();
    // Starting a loop of 10 at 20 fps makes one delivered frame show as "progress 1/10 at 20".
    transport->receiveText(rs::loopStarted(10, 20));
    // Drops the start's status and progress events so only this message's events remain.
    delegate->events.clear();
    transport->receiveData(c.message);
    if (c.delivered) {
      EXPECT_THAT(delegate->frames, ElementsAre(*c.delivered));
      EXPECT_THAT(delegate->events, ElementsAre("progress 1/10 at 20"));
    } else {
      EXPECT_TRUE(delegate->frames.empty());
      EXPECT_TRUE(delegate->events.empty()) << "no frame, no progress";
    }
  }
}

TEST_F(TarvelRemoteSessionTest, CloseCodeTable) {
  struct Case {
    int code;
    std::optional<std::string> reason;
    bool completedFirst;
    std::optional<std::string> failure;
  };
  // Code 1000 counts as normal only after completion. Code 1013 fails even after completion. Codes
  // 4401 and 4403 become "Loop authorization failed", with the reason appended when there is one.
  // Other codes read "Loop websocket closed (code)", followed by ": reason" when there is one.
  const std::vector<Case> cases = {
      {1000, "done", true, std::nullopt},
      {1000, std::nullopt, true, std::nullopt},
      {1000, "early", false, "Loop websocket closed (1000): early"},
      {1000, std::nullopt, false, "Loop websocket closed (1000)"},
      {1013, "busy", false, "Loop websocket closed (1013): busy"},
      {1013, std::nullopt, true, "Loop websocket closed (1013)"},
      {4000, "taken", false, "Loop websocket closed (4000): taken"},
      {4401, std::nullopt, false, "Loop authorization failed"},
      {4403, "expired", false, "Loop authorization failed: expired"},
      {4403, std::nullopt, true, "Loop authorization failed"},
      {1006, std::nullopt, false, "Loop websocket closed (1006)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " completed " << c.completedFirst);
    makeSession();
    logs->clear();
    startAndOpen();
    // Two frames arrive before the close, so the close log reports frames_received "2".
    receiveLoop(2, 30);
    if (c.completedFirst)
      transport->receiveText(rs::loopComplete(2));
    transport->serverClose(c.code, c.reason);
    if (c.failure) {
      EXPECT_THAT(delegate->failures, ElementsAre(*c.failure));
    } else {
      EXPECT_TRUE(delegate->failures.empty());
    }
    // Every close logs exactly one "websocket closed" entry in the tarvel category. The reason is
    // logged as "-" when there is none.
    const auto closed = logsNamed("websocket closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].category, LogCategory::tarvel);
    EXPECT_EQ(closed[0].metadata, (LogMetadata{{"host", "loop.test"},
                                               {"code", formatInt(c.code)},
                                               {"reason", c.reason.value_or("-")},
                                               {"frames_received", "2"}}));
  }
}

TEST_F(TarvelRemoteSessionTest, NothingIsReportedAfterStop) {
  makeSession();
  startAndOpen();
  session->stop();
  // Drains the queue so the stop has taken effect before the server's events arrive.
  queue->runUntilIdle();
  // Clearing here leaves only the entries logged after stop.
  logs->clear();
  transport->serverClose(4403, "expired");
  // The failure comes after the server already closed, and the session must report neither event
  // to its owner.
  transport->failWith(
      ModalTransportError::transport(ModalWebSocketTransportErrorCode::connectionTimedOut));
  EXPECT_TRUE(delegate->failures.empty());
  EXPECT_EQ(logsNamed("websocket closed").size(), 1u) << "a close is still logged";
  EXPECT_TRUE(logsNamed("transport failed").empty()) << "a failure is not even logged";
}

TEST_F(TarvelRemoteSessionTest, StopStillRunsWhenTheOwnerDropsTheSessionAtOnce) {
  makeSession();
  startAndOpen();
  session->stop();
  session.reset();
  // The session pointer is dropped before the queue runs. The queued stop still closes with 1001
  // and logs once, so it does not rely on the caller keeping the session alive.
  queue->runUntilIdle();
  EXPECT_THAT(transport->closeCodes, ElementsAre(1001));
  EXPECT_EQ(logsNamed("stop requested").size(), 1u);
}

TEST_F(TarvelRemoteSessionTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeModalTransport&)> act;
    std::string failure;
    bool prefixOnly;
  };
  // Decode failures are matched only by their prefix plus some detail after it. A server error
  // reads "Loop error <code>: <message>". A transport failure carries the error's description.
  const std::vector<Case> cases = {
      {"not JSON", [](FakeModalTransport& t) { t.receiveText(rs::truncatedJSON()); },
       "Failed to decode Loop message: ", true},
      {"init_ok without user_id",
       [](FakeModalTransport& t) { t.receiveText(R"({"type":"init_ok","videos":[]})"); },
       "Failed to decode Loop message: ", true},
      {"loop_started without fps",
       [](FakeModalTransport& t) { t.receiveText(R"({"type":"loop_started","total_frames":3})"); },
       "Failed to decode Loop message: ", true},
      {"server error", [](FakeModalTransport& t) { t.receiveText(rs::error("quota", "no more")); },
       "Loop error quota: no more", false},
      {"transport failure",
       [](FakeModalTransport& t) { t.failWith(ModalTransportError::handshakeRefused(502)); },
       "Loop transport failed: The server refused the WebSocket handshake (HTTP 502)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeSession();
    startAndOpen();
    c.act(*transport);
    // Each bad message or failure gives exactly one failure report.
    ASSERT_EQ(delegate->failures.size(), 1u);
    if (c.prefixOnly) {
      EXPECT_THAT(delegate->failures[0], StartsWith(c.failure));
      EXPECT_GT(delegate->failures[0].size(), c.failure.size());
    } else {
      EXPECT_EQ(delegate->failures[0], c.failure);
    }
    // No source-ready message arrived, so the state stays at sendingSource.
    EXPECT_EQ(session->state(), State::of(Kind::sendingSource)) << "a failure changes no state";
  }
  // Decodable messages of the Proxy protocol are ignored.
  makeSession();
  startAndOpen();
  // These Proxy-protocol messages decode, and the Loop session neither fails on them nor changes
  // state.
  transport->receiveText(rs::initOk("u", {}));
  transport->receiveText(rs::needKey());
  transport->receiveText(rs::frameEcho(30, 1.0));
  EXPECT_TRUE(delegate->failures.empty());
  EXPECT_EQ(session->state(), State::of(Kind::sendingSource));
}

TEST_F(TarvelRemoteSessionTest, FramesAndFailuresReachOnlyTheCurrentOwner) {
  makeSession();
  startAndOpen();
  delegate->current = false;
  receiveLoop(2, 10);
  // Closing with 1006 before completion would normally be a failure, as the close-code table
  // shows.
  transport->serverClose(1006);
  EXPECT_TRUE(delegate->frames.empty());
  EXPECT_TRUE(delegate->failures.empty());
  // Statuses and progress still arrive; the owner ignores them from a session not its own.
  EXPECT_EQ(delegate->events.back(), "progress 2/2 at 10");
}

TEST_F(TarvelRemoteSessionTest, QualityAndLogs) {
  makeSession(40);
  // Quality 90, set before start, replaces the 40 given at creation. It is the value framed into
  // the snapshot.
  session->setFrameQuality(90);
  session->start();
  queue->runUntilIdle();
  // The fake clock moves 1234 ms between start and open, which the open log reports as
  // handshake_ms.
  queue->fakeClock().advance(1234ms);
  transport->open();
  // The snapshot was already framed when the transport opened, so this change does not affect it.
  session->setFrameQuality(10);  // too late for the snapshot
  queue->runUntilIdle();
  ASSERT_EQ(transport->binaries().size(), 1u);
  EXPECT_EQ(*transport->binaries()[0], addFrameHeader(kSnapshot, 90));
  // sendJPEG adds nothing to the transport: one binary send remains.
  session->sendJPEG(std::make_shared<const Bytes>(kSnapshot));  // the Loop session sends no frames
  queue->runUntilIdle();
  EXPECT_EQ(transport->binaries().size(), 1u);

  EXPECT_EQ(logsNamed("connecting").at(0).metadata,
            (LogMetadata{{"host", "loop.test"}, {"source_bytes", "5"}}));
  const auto open = logsNamed("websocket open").at(0);
  // The "websocket open" entry is marked visible to the user.
  EXPECT_TRUE(open.userVisible);
  EXPECT_EQ(open.metadata, (LogMetadata{{"host", "loop.test"}, {"handshake_ms", "1234"}}));
  receiveLoop(3, 30);
  session->stop();
  queue->runUntilIdle();
  // The stop log reports the three frames received just before it.
  EXPECT_EQ(logsNamed("stop requested").at(0).metadata,
            (LogMetadata{{"host", "loop.test"}, {"frames_received", "3"}}));
}

}  // namespace
}  // namespace vorlane::testing
