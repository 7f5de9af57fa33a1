// Loop conversations over a real WebSocket against the scripted render server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/capture/frames/frame_headers.h"
#include "app/core/config/url.h"
#include "app/remote/loop/loop_frame_player.h"
#include "app/remote/loop/tarvel_remote_session.h"
#include "app/remote/transport/modal_websocket_transport.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/logging/capturing_log_sink.h"
#include "tests/fakes/render_server/fake_render_server.h"
#include "tests/fakes/render_server/render_server_messages.h"
#include "tests/fakes/render_server/render_server_scripts.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace rs = render_server;

// Upper bound for every runUntil wait in this file, since frames cross a real loopback socket and
// arrive with real-time delays.
constexpr auto kWait = std::chrono::seconds(20);
// The source snapshot has a JPEG-shaped start (FF D8) and end (FF D9). The first test checks that
// the server received exactly these bytes behind a frame header that carries quality 77.
const Bytes kSnapshot = {0xFF, 0xD8, 0xFF, 0xE0, 0x42, 0xFF, 0xD9};

// Builds tiny JPEG-shaped loop frames whose third byte is the index. Each frame therefore differs
// from the others, and the tests can check the order of received and replayed frames by equality.
Bytes loopFrame(uint8_t index) {
  return {0xFF, 0xD8, index, 0xFF, 0xD9};
}

// Plays the engine's part: collects the loop into a player and replays it once complete.
class LoopOwner final : public TarvelRemoteSessionDelegate {
 public:
  // The player runs on the same manual executor as the session, so replay ticks fire only when the
  // test pumps or advances the queue. Its callback keeps a copy of each replayed frame in
  // `replayed`.
  explicit LoopOwner(Executor& queue)
      : player(LoopFramePlayer::kDefaultFps, queue,
               [this](const SharedBytes& jpeg) { replayed.push_back(*jpeg); }) {}

  // The answer is always yes, so the session hands frames, completion and failures to this owner.
  // The session tests show that a non-current owner gets no frames or failures.
  bool isCurrentLoopSession(const TarvelRemoteSession&) const override { return true; }
  void loopSessionDidUpdateStatus(TarvelRemoteSession&, const std::string& status, bool) override {
    statuses.push_back(status);
  }
  void loopSessionDidReceiveFrame(TarvelRemoteSession&, const SharedBytes& jpeg) override {
    // `received` keeps the order of arrival. The player buffers the same shared frame for the
    // replay that starts on completion.
    received.push_back(*jpeg);
    player.append(jpeg);
  }
  void loopSessionDidReceiveFrameCount(TarvelRemoteSession&, int64_t count, int64_t,
                                       int64_t fps) override {
    lastCount = count;
    // The server's rate is clamped to 1..120 before the player sees it. For example, 25 stays 25
    // and 0 becomes 1.
    player.setFps(static_cast<int>(std::clamp<int64_t>(fps, 1, 120)));
  }
  void loopSessionDidComplete(TarvelRemoteSession&) override {
    completed = true;
    // Replay starts only here, after every frame has been appended, so the player cycles through
    // the whole loop.
    player.startReplay();
  }
  void loopSessionDidFail(TarvelRemoteSession&, const std::string& message) override {
    failures.push_back(message);
  }

  LoopFramePlayer player;
  std::vector<std::string> statuses;
  std::vector<Bytes> received;
  std::vector<Bytes> replayed;
  std::vector<std::string> failures;
  // A value of -1 means no frame count has been reported yet. After the last frame it holds the
  // received count, for example 4.
  int64_t lastCount = -1;
  bool completed = false;
};

class LoopConversationTest : public ::testing::Test {
 protected:
  // File logging is switched off so log entries go only to the capture sink.
  LoopConversationTest() { LogCenter::shared().setFileLoggingEnabled(false); }

  // Connects over a real transport with the bearer token "loop-token". The arguments 20 and 30 are
  // the values that the proxy conversation test labels as connect timeout and ping interval.
  void connect(FakeRenderServer& server) {
    auto url = Url::parse(server.url("/tarvel"));
    ASSERT_TRUE(url);
    auto transport =
        ModalWebSocketTransport::create(*url, "loop-token", 20, 30, queue, std::nullopt);
    session = TarvelRemoteSession::create(
        transport, queue, std::make_shared<const Bytes>(kSnapshot), 77, "127.0.0.1");
    // The delegate is set before start so the first status, "Connecting to Loop...", already
    // reaches the owner.
    session->setDelegate(owner);
    session->start();
  }

  // Captures log entries. The second test counts "websocket closed" entries in it to know when
  // each conversation has ended.
  ScopedLogCapture logs;
  // The queue is declared before the owner because members initialize in declaration order, and
  // the owner's player takes a reference to *queue.
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<LoopOwner> owner = std::make_shared<LoopOwner>(*queue);
  std::shared_ptr<TarvelRemoteSession> session;
};

TEST_F(LoopConversationTest, ReceivesItsLoopAndReplaysItInOrder) {
  FakeRenderServer server;
  // The server reacts only to the binary snapshot and ignores any text. It then scripts the whole
  // loop in one go.
  server.setMessageHandler([](ServerConnection& connection, const RecordedMessage& message) {
    if (!message.binary)
      return;
    connection.sendText(rs::sourceReady());
    // Announces 4 frames at 25 fps. The rate later sets the replay period to 40 ms.
    connection.sendText(rs::loopStarted(4, 25));
    for (uint8_t i = 0; i < 4; ++i) {
      // With and without the frame header, as servers send them.
      connection.sendBinary(i % 2 == 0 ? rs::jpegFrame(loopFrame(i)) : loopFrame(i));
    }
    // Completion follows the fourth frame, which makes the owner start its replay.
    connection.sendText(rs::loopComplete(4));
  });
  connect(server);
  // Pumps the queue until the owner sees completion. A timeout after kWait ends the test here.
  ASSERT_TRUE(queue->runUntil([&] { return owner->completed; }, kWait));

  EXPECT_THAT(owner->statuses,
              ElementsAre("Connecting to Loop...", "Sending Loop source frame...",
                          "Loop source ready...", "Loop started", "Loop complete"));
  // Frames 0 and 2 were sent with a frame header, yet they arrive equal to the bare frames, so the
  // header is stripped before delivery.
  EXPECT_THAT(owner->received, ElementsAre(loopFrame(0), loopFrame(1), loopFrame(2), loopFrame(3)));
  // The last reported count equals the 4 frames received.
  EXPECT_EQ(owner->lastCount, 4);
  EXPECT_TRUE(owner->failures.empty());

  // Replayed at the announced 25 fps: the first frame at once, then every 40 ms, wrapping.
  queue->runUntilIdle();
  // At 25 fps the period is 1000/25 = 40 ms. runUntilIdle delivered frame 0 at t=0, and advancing
  // 160 ms fires ticks at 40, 80, 120 and 160 ms, which deliver frames 1, 2, 3 and then 0 again.
  queue->advance(160ms);
  EXPECT_THAT(owner->replayed,
              ElementsAre(loopFrame(0), loopFrame(1), loopFrame(2), loopFrame(3), loopFrame(0)));

  // The engine stops the session once the loop is complete: the socket closes with 1001.
  session->stop();
  // Pumps the queue so the close that stop scheduled actually reaches the socket.
  queue->runUntilIdle();
  // The server runs apart from the manual queue, so the test waits on the server's own records
  // until its single connection has ended.
  ASSERT_TRUE(server.waitFor(
      [](const auto& connections) { return connections.size() == 1 && connections[0].ended; }));
  const auto connection = server.connections().at(0);
  // A stop closes the socket with 1001 (going away).
  EXPECT_EQ(connection.closeCode, 1001);
  EXPECT_EQ(connection.request->header("Authorization"), "Bearer loop-token");
  // The Loop session sent one message in total: the snapshot, framed with its quality byte.
  ASSERT_EQ(connection.messages.size(), 1u);
  EXPECT_TRUE(connection.messages[0].binary);
  EXPECT_EQ(connection.messages[0].data, addFrameHeader(kSnapshot, 77));
}

TEST_F(LoopConversationTest, ANormalCloseAfterCompletionIsNoFailureButBeforeItIs) {
  // Runs both orders against a fresh server and a fresh owner. The queue and the log capture carry
  // over from one pass to the next.
  for (const bool completesFirst : {true, false}) {
    SCOPED_TRACE(completesFirst ? "complete, then close" : "closed early");
    // A new owner gives each pass clean records. connect replaces the old session with one that
    // uses this owner.
    owner = std::make_shared<LoopOwner>(*queue);
    // Clearing the logs makes the count of one "websocket closed" apply to this pass only.
    logs->clear();
    FakeRenderServer server;
    if (completesFirst) {
      // The scripted server sends 5 frames, completes the loop, and then closes with the normal
      // code 1000.
      LoopServerScript script;
      script.totalFrames = 5;
      script.closeAfterCompleteCode = 1000;
      installLoopServerScript(server, script);
    } else {
      // On the first message of any kind, the server announces a loop and closes with 1000 before
      // it sends any frame.
      server.setMessageHandler([](ServerConnection& connection, const RecordedMessage&) {
        connection.sendText(rs::loopStarted(5, 30));
        connection.close(1000, "rendering stopped");
      });
    }
    connect(server);
    // Waits for the close to be logged once. The close is logged whether or not it counts as a
    // failure.
    ASSERT_TRUE(queue->runUntil([&] { return logs->count("websocket closed") == 1; }, kWait));
    if (completesFirst) {
      EXPECT_TRUE(owner->completed);
      EXPECT_EQ(owner->received.size(), 5u);
      EXPECT_TRUE(owner->failures.empty());
    } else {
      // A normal close before completion is reported as a failure, with both the code and the
      // reason in the message.
      EXPECT_THAT(owner->failures, ElementsAre("Loop websocket closed (1000): rendering stopped"));
    }
    // Stops the session and drains the queue before this pass's server leaves scope.
    session->stop();
    queue->runUntilIdle();
  }
}

}  // namespace
}  // namespace vorlane::testing
