/*
 * Builds the render server's text and binary messages for the fake server and for session tests.
 * Each text builder starts an ordered JSON object with its "type", adds its fields in a fixed
 * order and dumps it compactly. Optional arguments become fields only when they are set. The
 * broken-text builders return hand-written strings instead. The binary builders hand off to the
 * app's own frame encoders, so the bytes have the layout the client parses.
 */
#include "tests/fakes/render_server/render_server_messages.h"

#include <nlohmann/json.hpp>

#include "app/capture/frames/frame_headers.h"
#include "app/capture/h264/h264_frame_message.h"
#include "app/remote/wire/server_messages.h"

namespace vorlane::testing::render_server {

namespace {

// nlohmann's ordered_json keeps insertion order, so "type" comes first as servers write it.
using Json = nlohmann::ordered_json;

// Writes the five summary fields in this order; "init_ok" and "select_video_ok" both embed this
// same shape.
Json videoJSON(const ModalVideoSummary& video) {
  Json json;
  json["id"] = video.id;
  json["original_file_name"] = video.original_file_name;
  json["content_type"] = video.content_type;
  json["size_bytes"] = video.size_bytes;
  json["uploaded_at"] = video.uploaded_at;
  return json;
}

// Inserting "type" into the empty object is what keeps it first in the dumped text, because later
// fields are appended after it.
Json typed(const char* type) {
  Json json;
  json["type"] = type;
  return json;
}

// dump() with no indent gives one line with no spaces between tokens.
std::string text(const Json& json) {
  return json.dump();
}

}  // namespace

std::string initOk(const std::string& userID, const std::vector<ModalVideoSummary>& videos,
                   std::optional<bool> clientMediaPipe, std::optional<bool> frameEcho,
                   std::optional<bool> h264) {
  Json json = typed("init_ok");
  json["user_id"] = userID;
  // The list is set to an empty array before the loop, so an empty video list is still sent as an
  // empty "videos" array rather than left out.
  json["videos"] = Json::array();
  for (const auto& video : videos) {
    json["videos"].push_back(videoJSON(video));
  }
  // An unset flag leaves its key out entirely, which the client can tell apart from an explicit
  // false.
  if (clientMediaPipe) {
    json["client_mediapipe"] = *clientMediaPipe;
  }
  if (frameEcho) {
    json["frame_echo"] = *frameEcho;
  }
  if (h264) {
    json["h264"] = *h264;
  }
  return text(json);
}

std::string selectVideoOk(const ModalVideoSummary& video) {
  Json json = typed("select_video_ok");
  json["video"] = videoJSON(video);
  return text(json);
}

std::string sourceReady(const std::optional<std::string>& detail) {
  Json json;
  // Assigned first on an empty object, so "type" still leads even though its value comes from a
  // constant.
  json["type"] = std::string(kSourceReadyType);
  if (detail) {
    json["detail"] = *detail;
  }
  return text(json);
}

std::string loopStarted(int64_t totalFrames, int64_t fps) {
  Json json = typed("loop_started");
  json["total_frames"] = totalFrames;
  json["fps"] = fps;
  return text(json);
}

std::string loopComplete(int64_t totalFrames) {
  Json json = typed("loop_complete");
  json["total_frames"] = totalFrames;
  return text(json);
}

std::string error(const std::string& code, const std::string& message) {
  Json json = typed("error");
  json["code"] = code;
  json["message"] = message;
  return text(json);
}

std::string serverPing(std::optional<int64_t> ts) {
  Json json = typed("server_ping");
  if (ts) {
    json["ts"] = *ts;
  }
  return text(json);
}

std::string pipelineReady() {
  return text(typed("pipeline_ready"));
}

std::string videoLoading(int64_t videoID) {
  Json json = typed("video_loading");
  json["video_id"] = videoID;
  return text(json);
}

std::string frameEcho(uint64_t id, double serverMs) {
  Json json = typed("frame_echo");
  json["id"] = id;
  json["server_ms"] = serverMs;
  return text(json);
}

std::string clientMediaPipeOff() {
  return text(typed("client_mediapipe_off"));
}

std::string needKey() {
  return text(typed("need_key"));
}

std::string truncatedJSON() {
  // Stops inside the user_id string, so the text cannot be parsed at all.
  return R"({"type":"init_ok","user_id":"u)";
}

std::string arrayJSON() {
  return R"(["init_ok"])";
}

std::string objectWithoutType() {
  return R"({"user_id":"u","videos":[]})";
}

Bytes jpegFrame(const Bytes& jpeg, uint8_t quality) {
  return addFrameHeader(jpeg, quality);
}

Bytes h264Frame(bool isKeyFrame, const Bytes& accessUnit,
                const std::optional<std::string>& guardJSON) {
  // The view points into guardJSON, which outlives the call.
  std::optional<std::string_view> guard;
  if (guardJSON) {
    guard = *guardJSON;
  }
  // When the encoder gives no message, the result is an empty byte vector rather than an error.
  return makeH264ServerFrameMessage(isKeyFrame, accessUnit, guard).value_or(Bytes{});
}

Bytes garbageFrame() {
  return Bytes{'X', 'Y', 'Z', 0x00, 0xFF, 0x10, 0x20};
}

ModalVideoSummary sampleVideo(int64_t id, const std::string& name) {
  ModalVideoSummary video;
  video.id = id;
  video.original_file_name = name;
  video.content_type = "video/quicktime";
  // Distinct for each id: id 3 gives 1048579.
  video.size_bytes = 1048576 + id;
  video.uploaded_at = "2024-05-01T12:00:00Z";
  return video;
}

}  // namespace vorlane::testing::render_server
