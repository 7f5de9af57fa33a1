// Proxy conversations over a real WebSocket against the scripted render server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "app/capture/h264/h264_frame_message.h"
#include "app/core/config/url.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "app/remote/transport/modal_websocket_transport.h"
#include "tests/fakes/render_server/fake_render_server.h"
#include "tests/fakes/render_server/render_server_scripts.h"
#include "tests/remote/proxy/h264_test_frames.h"
#include "tests/remote/proxy/proxy_session_fixture.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
namespace rs = render_server;
using State = ProxyRemoteSession::State;

// Upper bound for each runUntil wait on the real loopback socket.
constexpr auto kWait = std::chrono::seconds(20);

class ProxyConversationTest : public ::testing::Test {
 protected:
  ProxyConversationTest() { LogCenter::shared().setFileLoggingEnabled(false); }

  // Fills in the shared transport, queue and host, then creates the session and starts it. The
  // token goes out as the bearer Authorization header.
  std::shared_ptr<ProxyRemoteSession> connect(ProxyRemoteSession::Settings s,
                                              const std::string& token = "token-1") {
    auto url = Url::parse(server.url("/proxy"));
    EXPECT_TRUE(url.has_value());
    transport = ModalWebSocketTransport::create(*url, token, /*connectTimeout=*/20,
                                                /*pingInterval=*/30, queue, std::nullopt);
    s.transport = transport;
    s.callbackQueue = queue;
    s.webSocketHost = "127.0.0.1";
    session = ProxyRemoteSession::create(std::move(s));
    session->setDelegate(delegate);
    session->start();
    return session;
  }

  // The server is declared first, so it is destroyed last, after the session and transport that
  // talk to it.
  FakeRenderServer server;
  ScopedLogCapture logs;
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<ModalWebSocketTransport> transport;
  std::shared_ptr<RecordingProxyDelegate> delegate = std::make_shared<RecordingProxyDelegate>();
  std::shared_ptr<ProxyRemoteSession> session;
};

TEST_F(ProxyConversationTest, StreamsH264UpAndReceivesDecodedFramesWithGuardStates) {
  constexpr int kFrames = 40;
  // Forty real H.264 access units from a moving test picture serve as the camera stream.
  const auto camera = encodeTestFrames(320, 240, kFrames);
  // A separate one-frame encode supplies the face reference. Its first access unit must be a key
  // frame.
  const auto faceReference = encodeTestFrames(320, 240, 1).at(0);
  ASSERT_TRUE(faceReference.isKeyFrame);

  // The server renders every frame it gets by sending the same access unit back, with a guard
  // block whose reason numbers the frame.
  auto rendered = std::make_shared<std::atomic<int>>(0);
  ProxyServerScript script;
  // The script offers videos 7 and 9 and answers in H.264. It echoes frame marks with a server
  // time of 3.5 ms.
  script.videos = {rs::sampleVideo(7), rs::sampleVideo(9)};
  script.h264 = true;
  script.frameEcho = true;
  script.frameEchoServerMs = 3.5;
  // Messages that do not parse as H.264 frames get no answer. Each parsed frame is sent back
  // unchanged with a guard block. For example, frame n=3 gets {"hold":false,"why":["n3"]}, and n=0
  // is the reference.
  script.renderFrame = [rendered](const RecordedMessage& clientFrame) -> std::optional<Bytes> {
    auto frame = H264Frame::parse(clientFrame.data);
    if (!frame)
      return std::nullopt;
    const int n = (*rendered)++;
    const std::string guard = std::string(R"({"hold":)") + (n % 2 == 0 ? "true" : "false") +
                              R"(,"why":["n)" + std::to_string(n) + R"("]})";
    return rs::h264Frame(frame->isKeyFrame, frame->accessUnit, guard);
  };
  installProxyServerScript(server, script);

  ProxyRemoteSession::Settings s;
  s.selectedVideoID = 9;
  s.uploadsH264 = true;
  s.expectsH264 = true;
  s.reference = FaceReference::h264(faceReference.accessUnit);
  connect(s);
  // Waits until the session has finished setup and is streaming.
  ASSERT_TRUE(queue->runUntil([&] { return session->state() == State::streaming; }, kWait));

  for (int i = 0; i < kFrames; ++i) {
    session->sendH264(camera[i].accessUnit, camera[i].isKeyFrame);
    // Paced like a camera: the next frame once this one is on the wire.
    ASSERT_TRUE(queue->runUntil(
        [&] { return delegate->sentByteCounts.size() == static_cast<size_t>(i) + 2; }, kWait));
  }
  // Waits for 41 decoded frames: the reference plus the 40 camera frames.
  ASSERT_TRUE(queue->runUntil(
      [&] { return delegate->decoded.size() == static_cast<size_t>(kFrames) + 1; }, kWait));
  EXPECT_TRUE(delegate->failures.empty());

  // Every frame came back decoded, in order, with its own guard state and arrival time.
  for (size_t n = 0; n < delegate->decoded.size(); ++n) {
    SCOPED_TRACE(n);
    const auto& frame = *delegate->decoded[n].frame;
    EXPECT_EQ(frame.width(), 320);
    EXPECT_EQ(frame.height(), 240);
    EXPECT_TRUE(frame.arrivalNs.has_value());
    ASSERT_NE(frame.guardState, nullptr);
    // The reference was rendered first, as n=0, so a decoded frame at index n carries the guard
    // state from render n.
    EXPECT_EQ(frame.guardState->hold, n % 2 == 0);
    EXPECT_EQ(frame.guardState->why, std::vector<std::string>{"n" + std::to_string(n)});
  }
  // Decoded frame 0 is the reference's echo, and its byte count is that of the reference access
  // unit.
  EXPECT_EQ(delegate->decoded[0].byteCount, faceReference.accessUnit->size());
  EXPECT_EQ(session->counters().receivedFrameCount, static_cast<uint64_t>(kFrames) + 1);
  EXPECT_THAT(delegate->events, Contains("video loading 9"));
  EXPECT_THAT(delegate->events, Contains("selected 9"));
  EXPECT_THAT(delegate->events, Contains("pipeline ready"));
  // The echo of mark 30 came ahead of the answer to message 30.
  EXPECT_EQ(session->frameTimings().serverMs, 3.5);
  EXPECT_TRUE(session->frameTimings().roundTripMs.has_value());

  session->stop();
  queue->runUntilIdle();
  ASSERT_TRUE(server.waitFor(
      [](const auto& connections) { return connections.size() == 1 && connections[0].ended; }));
  const auto connection = server.connections().at(0);
  // Stop closes the real socket with 1001.
  EXPECT_EQ(connection.closeCode, 1001);
  ASSERT_TRUE(connection.request);
  EXPECT_EQ(connection.request->header("Authorization"), "Bearer token-1");

  // What the server got: init, select_video 9, the reference first, a mark ahead of message 30.
  const auto& messages = connection.messages;
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].text(), R"({"type":"init"})");
  EXPECT_EQ(messages[1].text(), R"({"type":"select_video","video_id":9})");
  ASSERT_TRUE(messages[2].binary);
  EXPECT_EQ(messages[2].data, makeH264FrameMessage(true, *faceReference.accessUnit));
  size_t binaries = 0;
  std::vector<size_t> markedMessages;
  // Counts binaries from message 2 on. A mark's id is the number of the binary that follows it,
  // and that binary count includes the reference.
  for (size_t i = 2; i < messages.size(); ++i) {
    if (messages[i].binary) {
      ++binaries;
    } else if (messages[i].text().find("frame_mark") != std::string::npos) {
      markedMessages.push_back(binaries + 1);
      EXPECT_EQ(messages[i].text(),
                R"({"type":"frame_mark","id":)" + std::to_string(binaries + 1) + "}");
    }
  }
  // 41 binaries went up: the reference plus the 40 camera frames.
  EXPECT_EQ(binaries, static_cast<size_t>(kFrames) + 1);
  // Exactly one mark was sent, just ahead of binary 30.
  EXPECT_EQ(markedMessages, std::vector<size_t>{30});
}

TEST_F(ProxyConversationTest, ServerEndingsReachTheOwnerClassified) {
  struct Case {
    std::string name;
    bool isOldProxy;
    std::function<void(FakeRenderServer&)> script;
    std::string message;
    ProxyFailureClass failureClass;
  };
  // An old proxy whose upgrade is refused with 404 is fatal. A 4403 close with a padded reason is
  // reported with that reason trimmed. A 1013 close on open means the server is busy.
  const std::vector<Case> cases = {
      {"old engine gone", true,
       [](FakeRenderServer& s) {
         s.setUpgradeHandler([](const RecordedRequest&) { return UpgradeDecision::refuse(404); });
       },
       "Old proxy gone. Settings → Advanced → Proxy engine: H.264 + TCP", ProxyFailureClass::fatal},
      {"authorization refused after the handshake", false,
       [](FakeRenderServer& s) {
         s.setMessageHandler([](ServerConnection& c, const RecordedMessage&) {
           c.close(4403, "  token expired \n");
         });
       },
       "Proxy authorization failed: token expired", ProxyFailureClass::authorizationRejected},
      {"busy", false,
       [](FakeRenderServer& s) { s.setOpenHandler([](ServerConnection& c) { c.close(1013); }); },
       "Server is in use by another device", ProxyFailureClass::serverBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the fixture's server plays no part here.
    FakeRenderServer local;
    c.script(local);
    // A fresh delegate per case keeps each failure list separate.
    delegate = std::make_shared<RecordingProxyDelegate>();
    auto url = Url::parse(local.url("/proxy"));
    ASSERT_TRUE(url);
    // The empty token shows that these endings do not depend on credentials.
    transport = ModalWebSocketTransport::create(*url, "", 20, 30, queue, std::nullopt);
    ProxyRemoteSession::Settings s;
    s.transport = transport;
    s.callbackQueue = queue;
    s.isOldProxy = c.isOldProxy;
    session = ProxyRemoteSession::create(s);
    session->setDelegate(delegate);
    session->start();
    // Pumps the queue until the first failure is reported.
    ASSERT_TRUE(queue->runUntil([&] { return !delegate->failures.empty(); }, kWait));
    EXPECT_EQ(delegate->failures.at(0).message, c.message);
    EXPECT_EQ(delegate->failures.at(0).failureClass, c.failureClass);
    session->stop();
    queue->runUntilIdle();
    // Stopping after the failure adds no second report.
    EXPECT_EQ(delegate->failures.size(), 1u);
  }
}

}  // namespace
}  // namespace vorlane::testing
