#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/remote/wire/modal_video_summary.h"
#include "platform/base/bytes.h"

// The render server's messages as a real server writes them, for the fake server and for tests
// that feed sessions directly.
namespace vorlane::testing::render_server {

// Text messages (compact JSON, "type" first).
std::string initOk(const std::string& userID, const std::vector<ModalVideoSummary>& videos,
                   std::optional<bool> clientMediaPipe = std::nullopt,
                   std::optional<bool> frameEcho = std::nullopt,
                   std::optional<bool> h264 = std::nullopt);
std::string selectVideoOk(const ModalVideoSummary& video);
std::string sourceReady(const std::optional<std::string>& detail = std::nullopt);
std::string loopStarted(int64_t totalFrames, int64_t fps);
std::string loopComplete(int64_t totalFrames);
std::string error(const std::string& code, const std::string& message);
std::string serverPing(std::optional<int64_t> ts = std::nullopt);
std::string pipelineReady();
std::string videoLoading(int64_t videoID);
std::string frameEcho(uint64_t id, double serverMs);
std::string clientMediaPipeOff();
std::string needKey();

// Broken texts for fault tests: cut-off JSON, an array, an object without "type".
std::string truncatedJSON();
std::string arrayJSON();
std::string objectWithoutType();

// Binary messages.
// "JPG1", the quality byte, the JPEG.
Bytes jpegFrame(const Bytes& jpeg, uint8_t quality = 80);
// The server's "H264" message: flags (key frame, guard block), optional guard JSON written as
// given, the Annex B access unit.
Bytes h264Frame(bool isKeyFrame, const Bytes& accessUnit,
                const std::optional<std::string>& guardJSON = std::nullopt);
// A few bytes that are neither "JPG1" nor "H264".
Bytes garbageFrame();

// A small video list entry.
ModalVideoSummary sampleVideo(int64_t id, const std::string& name = "proxy.mov");

}  // namespace vorlane::testing::render_server
