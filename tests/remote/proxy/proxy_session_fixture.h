/*
 * Drives a ProxyRemoteSession against a fake WebSocket transport and manually pumped executors,
 * with the test playing the render server. RecordingProxyDelegate stores each delegate callback in
 * public vectors, so a test can read the order of calls and what each one carried.
 * ProxySessionTest owns the callback queue, the landmark queue, the transport, the delegate and
 * the captured logs. A test builds settings, calls makeSession, then calls startAndOpen or
 * streamVideo7, and pumps the queued work with runQueues. Work posted to the two queues runs only
 * when the test drains or advances them, so every asynchronous step happens where the test puts
 * it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logging/log_center.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "platform/base/numbers.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/fakes/logging/capturing_log_sink.h"
#include "tests/fakes/render_server/render_server_messages.h"
#include "tests/remote/proxy/fake_modal_transport.h"

namespace vorlane::testing {

// Records every report of a Proxy session.
class RecordingProxyDelegate final : public ProxyRemoteSessionDelegate {
 public:
  // One record per proxySessionDidFail call, kept in the order the calls arrive.
  struct Failure {
    std::string message;
    ProxyFailureClass failureClass;
  };
  // One record per video list, keeping only the ids so tests can compare plain integers.
  struct Videos {
    std::vector<int64_t> ids;
    std::optional<int64_t> selected;
  };
  struct Decoded {
    std::shared_ptr<PixelBuffer> frame;
    size_t byteCount;
  };

  void proxySessionDidChangeConnected(ProxyRemoteSession&, bool connected) override {
    events.push_back(connected ? "connected" : "disconnected");
  }
  void proxySessionDidReceiveVideos(ProxyRemoteSession&, const std::vector<ModalVideoSummary>& list,
                                    std::optional<int64_t> selected) override {
    Videos entry;
    for (const auto& video : list)
      entry.ids.push_back(video.id);
    entry.selected = selected;
    videos.push_back(entry);
    events.push_back("videos");
  }
  void proxySessionDidSelectVideo(ProxyRemoteSession&, int64_t videoID) override {
    events.push_back("selected " + formatInt(videoID));
  }
  void proxySessionHasNoVideos(ProxyRemoteSession&) override { events.push_back("no videos"); }
  void proxySessionPipelineReady(ProxyRemoteSession&) override {
    events.push_back("pipeline ready");
  }
  void proxySessionVideoLoading(ProxyRemoteSession&, int64_t videoID) override {
    events.push_back("video loading " + formatInt(videoID));
  }
  // Counted and also logged to events, so a test can check both how many requests came and where
  // they fell among other callbacks.
  void proxySessionNeedsKeyFrame(ProxyRemoteSession&) override {
    ++keyFrameRequests;
    events.push_back("needs key frame");
  }
  // Frame byte counts, JPEGs and decoded frames go only to their own vectors and never to events,
  // so events stays short enough to compare whole.
  void proxySessionDidSendFrameBytes(ProxyRemoteSession&, size_t byteCount) override {
    sentByteCounts.push_back(byteCount);
  }
  void proxySessionDidReceiveJPEGFrame(ProxyRemoteSession&, const SharedBytes& jpeg) override {
    jpegs.push_back(jpeg);
  }
  void proxySessionDidReceiveDecodedFrame(ProxyRemoteSession&,
                                          const std::shared_ptr<PixelBuffer>& frame,
                                          size_t byteCount) override {
    decoded.push_back({frame, byteCount});
  }
  void proxySessionDidFail(ProxyRemoteSession&, const std::string& message,
                           ProxyFailureClass failureClass) override {
    failures.push_back({message, failureClass});
    events.push_back("failed");
  }

  // Ordered labels for the connection, video, pipeline, key-frame and failure callbacks, such as
  // "selected 7" or "video loading 7".
  std::vector<std::string> events;
  std::vector<Videos> videos;
  int keyFrameRequests = 0;
  std::vector<size_t> sentByteCounts;
  std::vector<SharedBytes> jpegs;
  std::vector<Decoded> decoded;
  std::vector<Failure> failures;
};

// Gives a readable name for assertions that compare failure classes. "?" covers any value outside
// the four listed enumerators.
inline const char* toString(ProxyFailureClass failureClass) {
  switch (failureClass) {
    case ProxyFailureClass::retryable:
      return "retryable";
    case ProxyFailureClass::serverBusy:
      return "serverBusy";
    case ProxyFailureClass::authorizationRejected:
      return "authorizationRejected";
    case ProxyFailureClass::fatal:
      return "fatal";
  }
  return "?";
}

inline SharedBytes shared(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// A Proxy session on a fake transport and a manual queue; the test plays the server.
class ProxySessionTest : public ::testing::Test {
 protected:
  // File logging is turned off before any session exists; ScopedLogCapture still records the
  // entries for logsNamed.
  ProxySessionTest() { LogCenter::shared().setFileLoggingEnabled(false); }

  // A ping of 30 s and a connect timeout of 300 s give the 60 s heartbeat threshold that the
  // liveness tests treat as the default.
  ProxyRemoteSession::Settings settings() {
    ProxyRemoteSession::Settings s;
    s.transport = transport;
    s.callbackQueue = queue;
    s.webSocketHost = "render.test";
    s.pingInterval = 30;
    s.connectTimeout = 300;
    s.frameQuality = 80;
    // Landmark work and decoding run when the test runs the queues.
    s.landmarkQueue = landmarkQueue;
    // The decoder shares the callback queue, so decoding happens inside runQueues like other
    // callback work.
    s.decoderWorker = queue;
    return s;
  }

  // Replaces any earlier session held by the fixture. The delegate is attached before start, so
  // callbacks from startup onward are recorded.
  std::shared_ptr<ProxyRemoteSession> makeSession(ProxyRemoteSession::Settings s) {
    session = ProxyRemoteSession::create(std::move(s));
    session->setDelegate(delegate);
    return session;
  }
  std::shared_ptr<ProxyRemoteSession> makeSession() { return makeSession(settings()); }

  // Runs the work posted by start before the fake transport reports the socket open.
  void startAndOpen() {
    session->start();
    queue->runUntilIdle();
    transport->open();
  }

  // Start, open, "init_ok" with video 7 and the given flags, "select_video_ok": streaming.
  void streamVideo7(std::optional<bool> clientMediaPipe = std::nullopt,
                    std::optional<bool> frameEcho = std::nullopt,
                    std::optional<bool> h264 = std::nullopt) {
    startAndOpen();
    transport->receiveText(render_server::initOk("u", {render_server::sampleVideo(7)},
                                                 clientMediaPipe, frameEcho, h264));
    runQueues();
    transport->receiveText(render_server::selectVideoOk(render_server::sampleVideo(7)));
    runQueues();
    // This ASSERT returns only from this helper, so a failed handshake still lets the calling test
    // go on.
    ASSERT_EQ(session->state(), ProxyRemoteSession::State::streaming);
  }

  // Drains both queues in turns until one pass runs nothing, because work on one queue can post
  // more work to the other.
  void runQueues() {
    while (queue->runUntilIdle() + landmarkQueue->runUntilIdle() > 0) {
    }
  }

  // The binary messages and texts after the handshake ("init", "select_video").
  std::vector<FakeModalTransport::Outgoing> sentSinceStreaming() const {
    std::vector<FakeModalTransport::Outgoing> result;
    // Binary messages are always kept. Text is dropped only if it contains a quoted "init" or
    // "select_video", so "init_ok" with its closing quote does not match.
    for (const auto& message : transport->sent) {
      if (!message.binary && (message.text.find("\"init\"") != std::string::npos ||
                              message.text.find("\"select_video\"") != std::string::npos)) {
        continue;
      }
      result.push_back(message);
    }
    return result;
  }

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
  // Shares the callback queue's clock, so advancing time on queue also moves time for landmark
  // work.
  std::shared_ptr<ManualExecutor> landmarkQueue =
      std::make_shared<ManualExecutor>(queue->sharedClock(), "landmarks");
  std::shared_ptr<FakeModalTransport> transport = std::make_shared<FakeModalTransport>();
  std::shared_ptr<RecordingProxyDelegate> delegate = std::make_shared<RecordingProxyDelegate>();
  std::shared_ptr<ProxyRemoteSession> session;
};

}  // namespace vorlane::testing
