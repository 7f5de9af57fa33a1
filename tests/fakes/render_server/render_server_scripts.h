#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/remote/wire/modal_video_summary.h"
#include "tests/fakes/render_server/fake_render_server.h"

// Ready-made server behaviours for the two sessions. Each installs the open and message handlers
// of the server (replacing earlier ones); tests can still act on a connection directly.
namespace vorlane::testing {

// A Proxy server: "init" → "init_ok"; "select_video" → "video_loading", "select_video_ok",
// "pipeline_ready"; "frame_mark" → a "frame_echo" ahead of the answer to the next binary frame;
// each binary frame → the rendered frame renderFrame gives (nothing when it gives none).
struct ProxyServerScript {
  std::string userID = "user-1";
  std::vector<ModalVideoSummary> videos;
  std::optional<bool> clientMediaPipe;
  std::optional<bool> frameEcho;
  std::optional<bool> h264;
  bool sendsVideoLoading = true;
  bool sendsPipelineReady = true;
  // The "server_ms" of every "frame_echo"; no echoes without it.
  std::optional<double> frameEchoServerMs;
  // The server's answer to one client binary frame (a "JPG1" or "H264" message, or anything).
  std::function<std::optional<Bytes>(const RecordedMessage& clientFrame)> renderFrame;
  // A "server_ping" with this period from the opening, when set.
  std::optional<Duration> serverPingInterval;
};
void installProxyServerScript(FakeRenderServer& server, ProxyServerScript script);

// A Loop server: the first binary message (the snapshot) → the source-ready message,
// "loop_started", totalFrames "JPG1" frames of frameJPEG, "loop_complete", then optionally a
// close.
struct LoopServerScript {
  int64_t totalFrames = 3;
  int64_t fps = 30;
  Bytes frameJPEG = {0xFF, 0xD8, 0xFF, 0xD9};
  uint8_t frameQuality = 80;
  bool sendsSourceReady = true;
  std::optional<std::string> sourceReadyDetail;
  std::optional<uint16_t> closeAfterCompleteCode;
};
void installLoopServerScript(FakeRenderServer& server, LoopServerScript script);

}  // namespace vorlane::testing
