// The fake render server's ready-made behaviours, driven through the real transport and read
// with the real decoders, as the session tests will use them.

#include "tests/fakes/render_server/render_server_scripts.h"

#include <gtest/gtest.h>

#include "app/capture/frames/frame_headers.h"
#include "app/capture/h264/h264_frame_message.h"
#include "app/remote/wire/client_messages.h"
#include "app/remote/wire/server_messages.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/render_server/render_server_messages.h"
#include "tests/remote/transport/recording_transport_delegate.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderServer;
using testing::RecordedMessage;

class RenderServerScriptTest : public ::testing::Test {
 protected:
  // Creates the transport on /proxy?mode=classic with an empty token, a 5-second connect timeout,
  // a 30-second ping interval and no pin, then requires the first event to be the open; the
  // ASSERTs here end only this helper, not the calling test.
  void connect() {
    transport_ = ModalWebSocketTransport::create(*Url::parse(server_.url("/proxy?mode=classic")),
                                                 "", 5, 30, queue_, std::nullopt);
    transport_->setDelegate(delegate_);
    transport_->connect();
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_EQ(delegate_->events[0].kind, TransportEvent::Kind::open);
  }

  bool waitForEvents(size_t count) {
    return queue_->runUntil([&] { return delegate_->events.size() >= count; }, 10s);
  }

  // Returns the decoded text message at index and records a failure if the event is not text or
  // does not decode; in that case it returns a placeholder message, so later comparisons fail
  // instead of reading a bad result.
  ModalServerMessage decodedText(size_t index) {
    EXPECT_EQ(delegate_->events.at(index).kind, TransportEvent::Kind::text);
    auto decoded = ModalServerMessage::decode(delegate_->events.at(index).text);
    EXPECT_TRUE(decoded.ok()) << delegate_->events.at(index).text;
    return decoded.ok() ? decoded.value() : ModalServerMessage(ModalNeedKey{});
  }

  FakeRenderServer server_;
  std::shared_ptr<ManualExecutor> queue_ = std::make_shared<ManualExecutor>();
  std::shared_ptr<RecordingTransportDelegate> delegate_ =
      std::make_shared<RecordingTransportDelegate>();
  std::shared_ptr<ModalWebSocketTransport> transport_;
};

TEST_F(RenderServerScriptTest, TheProxyScriptSpeaksTheProxyProtocol) {
  const ModalVideoSummary chosen = testing::render_server::sampleVideo(42, "me.mov");
  const std::string guard = R"({"hold":true,"why":["mouth"]})";
  testing::ProxyServerScript script;
  script.videos = {testing::render_server::sampleVideo(7), chosen};
  script.h264 = true;
  script.frameEcho = true;
  script.frameEchoServerMs = 8.5;
  // The reply to each client frame is a key frame carrying the guard JSON, whose access unit is a
  // fixed prefix followed by the last byte of that client frame.
  script.renderFrame = [guard](const RecordedMessage& frame) -> std::optional<Bytes> {
    return testing::render_server::h264Frame(true, Bytes{0, 0, 0, 1, 0x65, frame.data.back()},
                                             guard);
  };
  testing::installProxyServerScript(server_, script);
  connect();

  // Event 1 is the init answer, which lists both videos.
  transport_->send(ModalInitRequest{}.encode());
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(decodedText(1), ModalServerMessage(ModalInitOkResponse{
                                "init_ok", "user-1", script.videos, std::nullopt, true, true}));

  transport_->send(ModalSelectVideoRequest{"select_video", 42}.encode());
  // Selecting video 42 yields three text events: loading, the select answer with the chosen video,
  // then pipeline ready.
  ASSERT_TRUE(waitForEvents(5));
  EXPECT_EQ(decodedText(2), ModalServerMessage(ModalVideoLoadingNotification{"video_loading", 42}));
  EXPECT_EQ(decodedText(3),
            ModalServerMessage(ModalSelectVideoOkResponse{"select_video_ok", chosen}));
  EXPECT_EQ(decodedText(4).kind(), ModalServerMessage::Kind::pipelineReady);

  transport_->send(ModalFrameMarkRequest{"frame_mark", 30}.encode());
  // The frame sent ends in 0x77, so the rendered reply's access unit must end in 0x77 too; the
  // echo for mark 30 carries the 8.5 ms server time.
  transport_->send(
      std::make_shared<const Bytes>(makeH264FrameMessage(true, Bytes{0, 0, 0, 1, 0x77})), nullptr);
  ASSERT_TRUE(waitForEvents(7));
  EXPECT_EQ(decodedText(5), ModalServerMessage(ModalFrameEcho{"frame_echo", 30, 8.5}));
  ASSERT_EQ(delegate_->events[6].kind, TransportEvent::Kind::data);
  const auto frame = H264Frame::parse(delegate_->events[6].data);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->isKeyFrame);
  EXPECT_EQ(frame->accessUnit, (Bytes{0, 0, 0, 1, 0x65, 0x77}));
  ASSERT_TRUE(frame->guardState.has_value());
  EXPECT_TRUE(frame->guardState->hold);
  EXPECT_EQ(frame->guardState->why, std::vector<std::string>{"mouth"});
  transport_->close(1001);
}

TEST_F(RenderServerScriptTest, TheLoopScriptAnswersTheSnapshotWithTheWholeLoop) {
  testing::LoopServerScript script;
  script.totalFrames = 3;
  script.fps = 24;
  script.frameJPEG = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  script.closeAfterCompleteCode = 1000;
  testing::installLoopServerScript(server_, script);
  connect();

  // The single binary snapshot is the only message the client sends.
  transport_->send(std::make_shared<const Bytes>(addFrameHeader(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 80)),
                   nullptr);
  // source ready, started, three frames, complete, close.
  ASSERT_TRUE(waitForEvents(8));
  EXPECT_EQ(decodedText(1).kind(), ModalServerMessage::Kind::sourceReady);
  EXPECT_EQ(decodedText(2), ModalServerMessage(ModalLoopStartedResponse{"loop_started", 3, 24}));
  // Events 3 to 5 are the three frames, each a header followed by the scripted JPEG bytes.
  for (size_t index = 3; index < 6; ++index) {
    ASSERT_EQ(delegate_->events[index].kind, TransportEvent::Kind::data);
    EXPECT_EQ(stripFrameHeader(delegate_->events[index].data), script.frameJPEG);
  }
  EXPECT_EQ(decodedText(6), ModalServerMessage(ModalLoopCompleteResponse{"loop_complete", 3}));
  // closeAfterCompleteCode makes the server close with 1000 right after loop_complete.
  EXPECT_EQ(delegate_->events[7].kind, TransportEvent::Kind::close);
  EXPECT_EQ(delegate_->events[7].code, 1000);
  // The server recorded only the snapshot, and the path and query arrived split as they were sent.
  const auto messages = server_.connections()[0].messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].binary);
  EXPECT_EQ(server_.connections()[0].request->path, "/proxy");
  EXPECT_EQ(server_.connections()[0].request->query, "mode=classic");
}

}  // namespace
}  // namespace vorlane
