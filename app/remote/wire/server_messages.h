#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/remote/wire/modal_video_summary.h"
#include "platform/base/result.h"

namespace vorlane {

// The JSON text messages of the render server. Every body keeps its "type" text. Optional keys
// may be absent or null; keys not listed are ignored.

// "init_ok": the Proxy session's capabilities and the account's videos.
struct ModalInitOkResponse {
  std::string type;
  std::string userID;                     // "user_id"
  std::vector<ModalVideoSummary> videos;  // "videos"
  std::optional<bool> clientMediaPipe;    // "client_mediapipe"
  std::optional<bool> frameEcho;          // "frame_echo"
  std::optional<bool> h264;               // "h264"

  bool operator==(const ModalInitOkResponse&) const = default;
};

// "select_video_ok": the chosen video is confirmed.
struct ModalSelectVideoOkResponse {
  std::string type;
  ModalVideoSummary video;  // "video"

  bool operator==(const ModalSelectVideoOkResponse&) const = default;
};

// kSourceReadyType: the Loop snapshot was accepted.
struct ModalSourceReadyResponse {
  std::string type;
  std::optional<std::string> detail;  // "detail"

  bool operator==(const ModalSourceReadyResponse&) const = default;
};

// "loop_started": the Loop frames follow.
struct ModalLoopStartedResponse {
  std::string type;
  int64_t totalFrames = 0;  // "total_frames"
  int64_t fps = 0;          // "fps"

  bool operator==(const ModalLoopStartedResponse&) const = default;
};

// "loop_complete": every Loop frame was sent.
struct ModalLoopCompleteResponse {
  std::string type;
  int64_t totalFrames = 0;  // "total_frames"

  bool operator==(const ModalLoopCompleteResponse&) const = default;
};

// "error": the server gives up on the session. Also an error value of its own.
struct ModalErrorResponse {
  std::string type;
  std::string code;     // "code"
  std::string message;  // "message"

  // "<code>: <message>".
  std::string description() const;
  bool operator==(const ModalErrorResponse&) const = default;
};

// "server_ping": the server's heartbeat.
struct ModalServerPing {
  std::string type;
  std::optional<int64_t> ts;  // "ts"

  bool operator==(const ModalServerPing&) const = default;
};

// "pipeline_ready": the render pipeline runs.
struct ModalPipelineReady {
  std::string type;

  bool operator==(const ModalPipelineReady&) const = default;
};

// "video_loading": the server loads a proxy video.
struct ModalVideoLoadingNotification {
  std::string type;
  int64_t videoID = 0;  // "video_id"

  bool operator==(const ModalVideoLoadingNotification&) const = default;
};

// "frame_echo": the echo of a marked frame.
struct ModalFrameEcho {
  std::string type;
  uint64_t id = 0;        // "id"
  double serverMs = 0.0;  // "server_ms"

  bool operator==(const ModalFrameEcho&) const = default;
};

// "client_mediapipe_off" and "need_key" carry nothing.
struct ModalClientMediaPipeOff {
  bool operator==(const ModalClientMediaPipeOff&) const = default;
};
struct ModalNeedKey {
  bool operator==(const ModalNeedKey&) const = default;
};

// The "type" value of the source-ready message, shared with the render server.
inline constexpr std::string_view kSourceReadyType = "source_ready";

// Why the first reading of a message failed.
struct ModalServerMessageDecodingError {
  enum class Kind {
    unsupportedType,  // the "type" value is none of the known ones
    invalidJSON,      // not a JSON object with a string "type"
  };
  Kind kind = Kind::invalidJSON;
  // The unrecognised "type" value exactly as received (unsupportedType only).
  std::string type;

  static ModalServerMessageDecodingError unsupportedType(std::string type);
  static ModalServerMessageDecodingError invalidJSON();

  std::string description() const;
  bool operator==(const ModalServerMessageDecodingError&) const = default;
};

// Why the body of a message with a known "type" could not be read.
struct ModalBodyDecodingError {
  enum class Kind {
    keyNotFound,    // a required key is missing
    valueNotFound,  // a required key holds null
    typeMismatch,   // a value of the wrong JSON type
    dataCorrupted,  // a number out of the range of its type, or not a whole number
  };
  Kind kind = Kind::keyNotFound;
  // Where: "fps", "video.content_type", "videos[1].id".
  std::string codingPath;
  // What was expected: "string", "integer", "unsigned integer", "number", "boolean", "array",
  // "object".
  std::string expected;

  std::string description() const;
  bool operator==(const ModalBodyDecodingError&) const = default;
};

// Either reading's failure; description() is the text the sessions show after their prefix.
struct ModalServerMessageDecodeFailure {
  std::variant<ModalServerMessageDecodingError, ModalBodyDecodingError> error;

  std::string description() const;
  const ModalServerMessageDecodingError* decodingError() const {
    return std::get_if<ModalServerMessageDecodingError>(&error);
  }
  const ModalBodyDecodingError* bodyError() const {
    return std::get_if<ModalBodyDecodingError>(&error);
  }
  bool operator==(const ModalServerMessageDecodeFailure&) const = default;
};

// One decoded server text message.
class ModalServerMessage {
 public:
  // In the order of the alternatives of Body.
  enum class Kind {
    initOK,
    selectVideoOK,
    sourceReady,
    loopStarted,
    loopComplete,
    error,
    serverPing,
    pipelineReady,
    videoLoading,
    frameEcho,
    clientMediaPipeOff,
    needKey,
  };
  using Body =
      std::variant<ModalInitOkResponse, ModalSelectVideoOkResponse, ModalSourceReadyResponse,
                   ModalLoopStartedResponse, ModalLoopCompleteResponse, ModalErrorResponse,
                   ModalServerPing, ModalPipelineReady, ModalVideoLoadingNotification,
                   ModalFrameEcho, ModalClientMediaPipeOff, ModalNeedKey>;

  // Outside input is refused above these before the body is parsed.
  static constexpr size_t kMaxTextBytes = 1024 * 1024;
  static constexpr int kMaxNestingDepth = 32;

  // Reads one text frame in two passes: first only "type" (any failure there is invalidJSON,
  // as is text that is not UTF-8, over kMaxTextBytes or nested deeper than kMaxNestingDepth);
  // then, for a known type with a body, the whole body (its failure is a ModalBodyDecodingError).
  // An unknown "type" is unsupportedType; "client_mediapipe_off" and "need_key" read no body.
  static Result<ModalServerMessage, ModalServerMessageDecodeFailure> decode(
      std::string_view utf8Text);

  explicit ModalServerMessage(Body body) : body_(std::move(body)) {}

  Kind kind() const { return static_cast<Kind>(body_.index()); }
  const Body& body() const { return body_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body_);
  }

  bool operator==(const ModalServerMessage&) const = default;

 private:
  Body body_;
};

}  // namespace vorlane
