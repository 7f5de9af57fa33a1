// Per-frame cost of a Proxy session on the H.264 road, against the scripted render server on
// loopback (real WebSocket transport, real decoder):
//
//   taskset -c 2,3 build/<dir>/bench/remote/vorlane_remote_session_bench
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// - Upload: sendH264() of one camera access unit until its send completion is back on the
//   session's queue (framing, the hop to the network thread, the socket write, the hop back).
// - Receive: the server pushes one rendered 720p "H264" frame with a guard block (asked for with
//   a tiny control text); measured until the decoded picture reaches the session's owner
//   (receive, hop, parse, decode on the decoder's worker, hop back, delivery).
// - The "_direct" variants skip the network: the same message handed to the session as the
//   transport would hand it, decoded on the calling thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/capture/h264/h264_encoder.h"
#include "app/capture/h264/h264_frame_message.h"
#include "app/core/config/url.h"
#include "app/core/logging/log_center.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "app/remote/transport/modal_websocket_transport.h"
#include "platform/base/fatal.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/render_server/fake_render_server.h"
#include "tests/fakes/render_server/render_server_messages.h"
#include "tests/fakes/render_server/render_server_scripts.h"
#include "tests/remote/proxy/fake_modal_transport.h"

namespace vorlane {
namespace {

namespace rs = testing::render_server;

constexpr int kFramesInLoop = 60;
constexpr auto kWait = std::chrono::seconds(30);

// Camera-like pictures: a gradient, a moving block and per-frame noise, so every access unit
// carries fresh detail like a real camera's.
std::vector<H264EncodedFrame> encodeCameraLikeFrames(int width, int height, int count) {
  std::vector<H264EncodedFrame> frames;
  auto encoder = H264FrameEncoder::create(width, height, height >= 1080 ? 4000 : 2500,
                                          [&](const H264EncodedFrame& f) { frames.push_back(f); });
  VORLANE_CHECK(encoder != nullptr, "encoder");
  uint32_t noise = 12345;
  for (int f = 0; f < count; ++f) {
    auto picture = PixelBuffer::create(width, height);
    const int block = height / 4;
    const int blockX = (f * width / 24) % (width - block);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = picture->row(y);
      for (int x = 0; x < width; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int jitter = static_cast<int>((noise >> 24) % 9) - 4;
        const bool inBlock = x >= blockX && x < blockX + block && y >= block && y < 2 * block;
        row[x * 4 + 0] =
            static_cast<uint8_t>(std::clamp((inBlock ? 60 : x * 200 / width) + jitter, 0, 255));
        row[x * 4 + 1] =
            static_cast<uint8_t>(std::clamp((inBlock ? 200 : y * 180 / height) + jitter, 0, 255));
        row[x * 4 + 2] = static_cast<uint8_t>(std::clamp((inBlock ? 230 : 90) + jitter, 0, 255));
        row[x * 4 + 3] = 255;
      }
    }
    VORLANE_CHECK(encoder->encode(*picture, std::nullopt), "encode");
  }
  encoder->invalidate();
  return frames;
}

const std::vector<H264EncodedFrame>& frames720p() {
  static const auto frames = encodeCameraLikeFrames(1280, 720, kFramesInLoop);
  return frames;
}

// The server's form of every frame, with a guard block like a quality-mode server sends.
std::shared_ptr<const std::vector<Bytes>> serverMessages720p() {
  auto messages = std::make_shared<std::vector<Bytes>>();
  for (const auto& frame : frames720p()) {
    messages->push_back(
        rs::h264Frame(frame.isKeyFrame, *frame.accessUnit,
                      R"({"hold":false,"trust":{"upper":0.93,"lower":0.88},"why":[]})"));
  }
  return messages;
}

class CountingDelegate final : public ProxyRemoteSessionDelegate {
 public:
  void proxySessionDidChangeConnected(ProxyRemoteSession&, bool) override {}
  void proxySessionDidReceiveVideos(ProxyRemoteSession&, const std::vector<ModalVideoSummary>&,
                                    std::optional<int64_t>) override {}
  void proxySessionDidSelectVideo(ProxyRemoteSession&, int64_t) override {}
  void proxySessionHasNoVideos(ProxyRemoteSession&) override {}
  void proxySessionPipelineReady(ProxyRemoteSession&) override {}
  void proxySessionVideoLoading(ProxyRemoteSession&, int64_t) override {}
  void proxySessionNeedsKeyFrame(ProxyRemoteSession&) override {}
  void proxySessionDidSendFrameBytes(ProxyRemoteSession&, size_t) override { ++sent; }
  void proxySessionDidReceiveJPEGFrame(ProxyRemoteSession&, const SharedBytes&) override {}
  void proxySessionDidReceiveDecodedFrame(ProxyRemoteSession&, const std::shared_ptr<PixelBuffer>&,
                                          size_t) override {
    ++decoded;
  }
  void proxySessionDidFail(ProxyRemoteSession&, const std::string& message,
                           ProxyFailureClass) override {
    fatal("benchmark session failed: " + message);
  }

  uint64_t sent = 0;
  uint64_t decoded = 0;
};

// A streaming session over loopback.
struct LoopbackSession {
  explicit LoopbackSession(testing::FakeRenderServer& server) {
    LogCenter::shared().setFileLoggingEnabled(false);
    auto url = Url::parse(server.url("/proxy"));
    VORLANE_CHECK(url.has_value(), "url");
    ProxyRemoteSession::Settings settings;
    settings.transport =
        ModalWebSocketTransport::create(*url, "bench", 30, 30, queue, std::nullopt);
    settings.callbackQueue = queue;
    settings.webSocketHost = "127.0.0.1";
    settings.uploadsH264 = true;
    settings.expectsH264 = true;
    session = ProxyRemoteSession::create(std::move(settings));
    session->setDelegate(delegate);
    session->start();
    VORLANE_CHECK(
        queue->runUntil([&] { return session->state() == ProxyRemoteSession::State::streaming; },
                        kWait),
        "the session must reach streaming");
  }
  ~LoopbackSession() {
    session->stop();
    queue->runUntilIdle();
  }

  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  std::shared_ptr<ProxyRemoteSession> session;
};

void BM_ProxyUploadH264AccessUnit720p(benchmark::State& state) {
  const auto& frames = frames720p();
  testing::FakeRenderServer server;
  testing::ProxyServerScript script;
  script.videos = {rs::sampleVideo(1)};
  script.h264 = true;
  testing::installProxyServerScript(server, script);
  LoopbackSession loopback(server);

  size_t index = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto& frame = frames[index];
    index = (index + 1) % frames.size();
    const uint64_t target = loopback.delegate->sent + 1;
    loopback.session->sendH264(frame.accessUnit, frame.isKeyFrame);
    if (!loopback.queue->runUntil([&] { return loopback.delegate->sent == target; }, kWait)) {
      state.SkipWithError("no send completion");
      break;
    }
    bytes += frame.accessUnit->size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// The fake server keeps every message it receives, so the run is bounded.
BENCHMARK(BM_ProxyUploadH264AccessUnit720p)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_ProxyReceiveParseDecode720p(benchmark::State& state) {
  testing::FakeRenderServer server;
  // Texts other than the handshake ask for the next rendered frame of the loop.
  const auto messages = serverMessages720p();
  auto next = std::make_shared<std::atomic<size_t>>(0);
  server.setMessageHandler(
      [messages, next, video = rs::sampleVideo(1)](testing::ServerConnection& connection,
                                                   const testing::RecordedMessage& message) {
        if (message.binary)
          return;
        const std::string text = message.text();
        if (text.find("\"init\"") != std::string::npos) {
          connection.sendText(rs::initOk("bench", {video}, std::nullopt, std::nullopt, true));
        } else if (text.find("\"select_video\"") != std::string::npos) {
          connection.sendText(rs::selectVideoOk(video));
        } else {
          connection.sendBinary((*messages)[(*next)++ % messages->size()]);
        }
      });
  LoopbackSession loopback(server);

  for (auto _ : state) {
    const uint64_t target = loopback.delegate->decoded + 1;
    loopback.session->sendControlText("next");
    if (!loopback.queue->runUntil([&] { return loopback.delegate->decoded == target; }, kWait)) {
      state.SkipWithError("no decoded frame");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProxyReceiveParseDecode720p)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The session's own work without the network: what the engine queue pays per frame.
struct DirectSession {
  DirectSession() {
    LogCenter::shared().setFileLoggingEnabled(false);
    ProxyRemoteSession::Settings settings;
    settings.transport = transport;
    settings.callbackQueue = queue;
    settings.decoderWorker = queue;  // decode inline, on this thread
    settings.uploadsH264 = true;
    session = ProxyRemoteSession::create(settings);
    session->setDelegate(delegate);
    session->start();
    queue->runUntilIdle();
    transport->open();
    transport->receiveText(rs::initOk("bench", {rs::sampleVideo(1)}));
    transport->receiveText(rs::selectVideoOk(rs::sampleVideo(1)));
    queue->runUntilIdle();
  }

  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<testing::FakeModalTransport> transport =
      std::make_shared<testing::FakeModalTransport>();
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  std::shared_ptr<ProxyRemoteSession> session;
};

void BM_ProxyUploadH264AccessUnit720p_direct(benchmark::State& state) {
  const auto& frames = frames720p();
  DirectSession direct;
  size_t index = 0;
  for (auto _ : state) {
    const auto& frame = frames[index];
    index = (index + 1) % frames.size();
    direct.session->sendH264(frame.accessUnit, frame.isKeyFrame);
    direct.transport->completeNextSend();
    direct.transport->sent.clear();
  }
  if (direct.delegate->sent != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("frames were dropped");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProxyUploadH264AccessUnit720p_direct)->Unit(benchmark::kMicrosecond);

void BM_ProxyReceiveParseDecode720p_direct(benchmark::State& state) {
  std::vector<SharedBytes> messages;
  const auto serverMessages = serverMessages720p();
  for (const auto& message : *serverMessages) {
    messages.push_back(std::make_shared<const Bytes>(message));
  }
  DirectSession direct;
  size_t index = 0;
  for (auto _ : state) {
    direct.session->transportDidReceiveData(*direct.transport, messages[index]);
    index = (index + 1) % messages.size();
    direct.queue->runUntilIdle();
  }
  if (direct.delegate->decoded != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("frames were not decoded");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProxyReceiveParseDecode720p_direct)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlane
