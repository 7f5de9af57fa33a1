/*
 * Decodes one JSON text message from the render server into a ModalServerMessage or a described
 * failure. decode first rejects oversized, non-UTF-8 or too deeply nested text, then parses it
 * once and dispatches on the string "type". Each known type fills its body through a BodyReader,
 * which applies the presence, null and JSON-type rules per key and keeps only the first problem.
 * finish() turns that problem into a ModalBodyDecodingError. The description() methods render
 * failures as sentences, with quoted texts cut by curlyQuoted.
 */
#include "app/remote/wire/server_messages.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base/json_scan.h"
#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

using Json = nlohmann::json;

// Texts put into descriptions are cut here (on a UTF-8 boundary): a hostile "type" must not
// flood the status line or the log.
constexpr size_t kMaxQuotedBytes = 100;

// Text over 100 bytes keeps the bytes before the cut and gets an ellipsis inside the quotes. The
// cut moves back while it points at a UTF-8 continuation byte, so it lands at the start of a
// character. For example, with a 3-byte character at bytes 99–101, the cut moves from 100 to 99
// and the character is left out whole.
std::string curlyQuoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) {
    return "“" + std::string(text) + "”";
  }
  size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return "“" + std::string(text.substr(0, cut)) + "…”";
}

// Reads one body with the rules of the standard decoder: required keys present and not null,
// optional keys absent or null, values of the stated JSON type; the first problem is kept.
class BodyReader {
 public:
  // Holds a reference to object, so the Json must outlive the reader. path prefixes every key in
  // errors and is empty at the top level.
  explicit BodyReader(const Json& object, std::string path = {})
      : object_(object), path_(std::move(path)) {}

  bool failed() const { return error_.has_value(); }
  const ModalBodyDecodingError& error() const { return *error_; }

  // On failure this returns an empty string; finish() checks failed() instead of the values.
  std::string requiredString(const char* key) {
    const Json* value = required(key, "string");
    if (value == nullptr) {
      return {};
    }
    return stringValue(*value, key).value_or("");
  }

  std::optional<std::string> optionalString(const char* key) {
    const Json* value = optional(key);
    return value == nullptr ? std::nullopt : stringValue(*value, key);
  }

  int64_t requiredInt(const char* key) {
    const Json* value = required(key, "integer");
    if (value == nullptr) {
      return 0;
    }
    return intValue(*value, key).value_or(0);
  }

  std::optional<int64_t> optionalInt(const char* key) {
    const Json* value = optional(key);
    return value == nullptr ? std::nullopt : intValue(*value, key);
  }

  // Accepts a non-negative integer or a whole float below 2^64. A negative integer, a fractional
  // float or an out-of-range float is dataCorrupted, and any other JSON type is typeMismatch. For
  // example, 5.0 reads as 5, while -1 and 2.5 fail.
  uint64_t requiredUInt(const char* key) {
    const Json* value = required(key, "unsigned integer");
    if (value == nullptr) {
      return 0;
    }
    if (value->is_number_unsigned()) {
      return value->get<uint64_t>();
    }
    if (value->is_number_integer()) {
      const auto signedValue = value->get<int64_t>();
      if (signedValue >= 0) {
        return static_cast<uint64_t>(signedValue);
      }
      fail(ModalBodyDecodingError::Kind::dataCorrupted, key, "unsigned integer");
      return 0;
    }
    if (value->is_number_float()) {
      const double number = value->get<double>();
      // 2^64 is exactly representable; everything below it with no fraction fits.
      if (number >= 0 && number < 18446744073709551616.0 && std::floor(number) == number) {
        return static_cast<uint64_t>(number);
      }
      fail(ModalBodyDecodingError::Kind::dataCorrupted, key, "unsigned integer");
      return 0;
    }
    fail(ModalBodyDecodingError::Kind::typeMismatch, key, "unsigned integer");
    return 0;
  }

  double requiredDouble(const char* key) {
    const Json* value = required(key, "number");
    if (value == nullptr) {
      return 0;
    }
    if (!value->is_number()) {
      fail(ModalBodyDecodingError::Kind::typeMismatch, key, "number");
      return 0;
    }
    return value->get<double>();
  }

  // Absent or null gives none without error; a present non-boolean, such as 1, fails with
  // typeMismatch.
  std::optional<bool> optionalBool(const char* key) {
    const Json* value = optional(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    if (!value->is_boolean()) {
      fail(ModalBodyDecodingError::Kind::typeMismatch, key, "boolean");
      return std::nullopt;
    }
    return value->get<bool>();
  }

  // The nested object is read under the path "video", so an error inside it names, for example,
  // "video.id".
  ModalVideoSummary requiredVideo(const char* key) {
    const Json* value = required(key, "object");
    if (value == nullptr) {
      return {};
    }
    return videoValue(*value, pathOf(key));
  }

  // Stops at the first failing element, and errors name the element, as in
  // "videos[2].content_type". Once a failure occurs, finish() returns the error and the partly
  // filled vector is not used.
  std::vector<ModalVideoSummary> requiredVideos(const char* key) {
    std::vector<ModalVideoSummary> videos;
    const Json* value = required(key, "array");
    if (value == nullptr) {
      return videos;
    }
    if (!value->is_array()) {
      fail(ModalBodyDecodingError::Kind::typeMismatch, key, "array");
      return videos;
    }
    videos.reserve(value->size());
    for (size_t index = 0; index < value->size() && !failed(); ++index) {
      videos.push_back(videoValue((*value)[index], pathOf(key) + "[" + formatUInt(index) + "]"));
    }
    return videos;
  }

 private:
  // At the top level a key is its own path; in a nested reader, "videos[0]" and "id" give
  // "videos[0].id".
  std::string pathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  // Only the first error is kept, so the description points at the earliest problem in reading
  // order.
  void fail(ModalBodyDecodingError::Kind kind, const char* key, const char* expected) {
    if (!error_) {
      error_ = ModalBodyDecodingError{kind, pathOf(key), expected};
    }
  }

  // Applies the same first-wins rule to an error that already carries its full path, such as one
  // copied from a nested reader.
  void failAt(const ModalBodyDecodingError& error) {
    if (!error_) {
      error_ = error;
    }
  }

  // Once the reader has failed, nothing more is looked up and later fields keep their defaults. A
  // missing key is keyNotFound, and a present null is valueNotFound.
  const Json* required(const char* key, const char* expected) {
    if (failed()) {
      return nullptr;
    }
    const auto found = object_.find(key);
    if (found == object_.end()) {
      fail(ModalBodyDecodingError::Kind::keyNotFound, key, expected);
      return nullptr;
    }
    if (found->is_null()) {
      fail(ModalBodyDecodingError::Kind::valueNotFound, key, expected);
      return nullptr;
    }
    return &*found;
  }

  const Json* optional(const char* key) {
    if (failed()) {
      return nullptr;
    }
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) {
      return nullptr;
    }
    return &*found;
  }

  std::optional<std::string> stringValue(const Json& value, const char* key) {
    if (!value.is_string()) {
      fail(ModalBodyDecodingError::Kind::typeMismatch, key, "string");
      return std::nullopt;
    }
    return value.get<std::string>();
  }

  // Signed integers read directly. Unsigned ones read only up to INT64_MAX, so 2^63 is
  // dataCorrupted. Floats read only when whole and within [-2^63, 2^63).
  std::optional<int64_t> intValue(const Json& value, const char* key) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return value.get<int64_t>();
    }
    if (value.is_number_unsigned()) {
      const auto number = value.get<uint64_t>();
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(number);
      }
      fail(ModalBodyDecodingError::Kind::dataCorrupted, key, "integer");
      return std::nullopt;
    }
    if (value.is_number_float()) {
      // A whole number written with a fraction or exponent ("30.0", "3e1") still reads.
      const double number = value.get<double>();
      // -2^63 is exactly representable and fits; 2^63 is the first value that does not, hence the
      // strict upper bound.
      if (number >= -9223372036854775808.0 && number < 9223372036854775808.0 &&
          std::floor(number) == number) {
        return static_cast<int64_t>(number);
      }
      fail(ModalBodyDecodingError::Kind::dataCorrupted, key, "integer");
      return std::nullopt;
    }
    fail(ModalBodyDecodingError::Kind::typeMismatch, key, "integer");
    return std::nullopt;
  }

  // A non-object element fails at the element's own path, expecting "object". Otherwise a fresh
  // BodyReader reads the five required keys, and its first error is copied up.
  ModalVideoSummary videoValue(const Json& value, const std::string& path) {
    ModalVideoSummary video;
    if (failed()) {
      return video;
    }
    if (!value.is_object()) {
      failAt(ModalBodyDecodingError{ModalBodyDecodingError::Kind::typeMismatch, path, "object"});
      return video;
    }
    BodyReader reader(value, path);
    video.id = reader.requiredInt("id");
    video.original_file_name = reader.requiredString("original_file_name");
    video.content_type = reader.requiredString("content_type");
    video.size_bytes = reader.requiredInt("size_bytes");
    video.uploaded_at = reader.requiredString("uploaded_at");
    if (reader.failed()) {
      failAt(reader.error());
    }
    return video;
  }

  const Json& object_;
  std::string path_;
  std::optional<ModalBodyDecodingError> error_;
};

using DecodeResult = Result<ModalServerMessage, ModalServerMessageDecodeFailure>;

DecodeResult invalidJSON() {
  return fail(ModalServerMessageDecodeFailure{ModalServerMessageDecodingError::invalidJSON()});
}

// Builds the message only if no key failed; otherwise the partly filled body is dropped and the
// reader's first error is returned.
template <class Body>
DecodeResult finish(BodyReader& reader, Body body) {
  if (reader.failed()) {
    return fail(ModalServerMessageDecodeFailure{reader.error()});
  }
  return ModalServerMessage(ModalServerMessage::Body(std::move(body)));
}

}  // namespace

std::string ModalErrorResponse::description() const {
  return code + ": " + message;
}

ModalServerMessageDecodingError ModalServerMessageDecodingError::unsupportedType(std::string type) {
  return {Kind::unsupportedType, std::move(type)};
}

ModalServerMessageDecodingError ModalServerMessageDecodingError::invalidJSON() {
  return {Kind::invalidJSON, {}};
}

std::string ModalServerMessageDecodingError::description() const {
  switch (kind) {
    case Kind::unsupportedType:
      return "Unsupported message type " + curlyQuoted(type);
    case Kind::invalidJSON:
      return "The message is not a JSON object with a text “type”";
  }
  return {};
}

// The article follows expected: "an" for integer, unsigned integer, array and object, otherwise
// "a". dataCorrupted names the 64-bit range that was exceeded.
std::string ModalBodyDecodingError::description() const {
  const std::string where = curlyQuoted(codingPath);
  switch (kind) {
    case Kind::keyNotFound:
      return "The data couldn’t be read because the key " + where + " is missing.";
    case Kind::valueNotFound:
      return "The data couldn’t be read because the value for " + where + " is null.";
    case Kind::typeMismatch:
      return "The data couldn’t be read because the value for " + where + " is not " +
             (expected == "integer" || expected == "unsigned integer" || expected == "array" ||
                      expected == "object"
                  ? "an "
                  : "a ") +
             expected + ".";
    case Kind::dataCorrupted:
      return "The data couldn’t be read because the number for " + where + " does not fit " +
             (expected == "unsigned integer" ? "an unsigned 64-bit integer" : "a 64-bit integer") +
             ".";
  }
  return {};
}

std::string ModalServerMessageDecodeFailure::description() const {
  return std::visit([](const auto& e) { return e.description(); }, error);
}

Result<ModalServerMessage, ModalServerMessageDecodeFailure> ModalServerMessage::decode(
    std::string_view utf8Text) {
  // These checks run before parsing, so oversized or deeply nested text never reaches the parser;
  // all three give invalidJSON.
  if (utf8Text.size() > kMaxTextBytes || !isValidUtf8(utf8Text) ||
      !jsonNestingWithin(utf8Text, kMaxNestingDepth)) {
    return invalidJSON();
  }
  // A new parse for every message; failures here (not JSON, not an object, no string "type")
  // are all the same invalidJSON, whatever the parser said.
  const Json json = Json::parse(utf8Text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return invalidJSON();
  }
  const auto typeValue = json.find("type");
  if (typeValue == json.end() || !typeValue->is_string()) {
    return invalidJSON();
  }
  std::string type = typeValue->get<std::string>();

  // Each branch reads "type" again through the reader. That read cannot fail, because type was
  // checked to be a string above, and it copies the text into the body.
  BodyReader reader(json);
  if (type == "init_ok") {
    ModalInitOkResponse body;
    body.type = reader.requiredString("type");
    body.userID = reader.requiredString("user_id");
    body.videos = reader.requiredVideos("videos");
    // These flags stay none when the server omits them or sends null.
    body.clientMediaPipe = reader.optionalBool("client_mediapipe");
    body.frameEcho = reader.optionalBool("frame_echo");
    body.h264 = reader.optionalBool("h264");
    return finish(reader, std::move(body));
  }
  if (type == "select_video_ok") {
    ModalSelectVideoOkResponse body;
    body.type = reader.requiredString("type");
    body.video = reader.requiredVideo("video");
    return finish(reader, std::move(body));
  }
  if (type == kSourceReadyType) {
    ModalSourceReadyResponse body;
    body.type = reader.requiredString("type");
    body.detail = reader.optionalString("detail");
    return finish(reader, std::move(body));
  }
  if (type == "loop_started") {
    ModalLoopStartedResponse body;
    body.type = reader.requiredString("type");
    body.totalFrames = reader.requiredInt("total_frames");
    body.fps = reader.requiredInt("fps");
    return finish(reader, std::move(body));
  }
  if (type == "loop_complete") {
    ModalLoopCompleteResponse body;
    body.type = reader.requiredString("type");
    body.totalFrames = reader.requiredInt("total_frames");
    return finish(reader, std::move(body));
  }
  if (type == "error") {
    ModalErrorResponse body;
    body.type = reader.requiredString("type");
    body.code = reader.requiredString("code");
    body.message = reader.requiredString("message");
    return finish(reader, std::move(body));
  }
  if (type == "server_ping") {
    ModalServerPing body;
    body.type = reader.requiredString("type");
    // ts is optional, but a present ts must be a whole number in range, like the required
    // integers.
    body.ts = reader.optionalInt("ts");
    return finish(reader, std::move(body));
  }
  if (type == "pipeline_ready") {
    ModalPipelineReady body;
    body.type = reader.requiredString("type");
    return finish(reader, std::move(body));
  }
  if (type == "video_loading") {
    ModalVideoLoadingNotification body;
    body.type = reader.requiredString("type");
    body.videoID = reader.requiredInt("video_id");
    return finish(reader, std::move(body));
  }
  if (type == "frame_echo") {
    ModalFrameEcho body;
    body.type = reader.requiredString("type");
    // Read as unsigned 64-bit, the same type as ModalFrameMarkRequest::id.
    body.id = reader.requiredUInt("id");
    body.serverMs = reader.requiredDouble("server_ms");
    return finish(reader, std::move(body));
  }
  if (type == "client_mediapipe_off") {
    // No key besides type is read for these two, so their bodies are empty and they cannot fail.
    return ModalServerMessage(Body(ModalClientMediaPipeOff{}));
  }
  if (type == "need_key") {
    return ModalServerMessage(Body(ModalNeedKey{}));
  }
  // A well-formed object whose type matches no branch. The type text goes into the error, and its
  // description quotes and cuts it.
  return fail(ModalServerMessageDecodeFailure{
      ModalServerMessageDecodingError::unsupportedType(std::move(type))});
}

}  // namespace vorlane
