/*
 * Checks ModalServerMessage::decode, which reads server JSON in two stages. The first stage needs
 * a JSON object with a text "type" that exactly names a known message; otherwise it returns
 * ModalServerMessageDecodingError, either invalidJSON or unsupportedType carrying the raw type.
 * The second stage reads that message's body and reports a ModalBodyDecodingError with a kind and
 * a coding path. The result's error gives decodingError() or bodyError(), either of which is null
 * when the other stage failed. The error also gives a description() meant for people.
 */
#include "app/remote/wire/server_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane {
namespace {

// Builds the summary that the success rows expect; only id and name vary, and the other three
// fields match the JSON rows.
ModalVideoSummary video(int64_t id, std::string name) {
  return ModalVideoSummary{id, std::move(name), "video/mp4", 2048, "2024-05-01T12:00:00Z"};
}

// Unknown keys such as "extra" and "thumbnail" are ignored. A null optional field reads as
// nullopt, the same as an absent key.
TEST(ModalServerMessageDecode, ReadsEveryKnownMessage) {
  struct Case {
    std::string text;
    ModalServerMessage expected;
  };
  // Numeric rows pin the integer rules. 9e1 and 30.0 are whole and read as integers. An id of
  // 18446744073709551615, the uint64 maximum, must come through exactly. server_ms accepts 12 as
  // 12.0.
  const std::vector<Case> cases = {
      {R"({"type":"init_ok","user_id":"u1","videos":[]})",
       ModalServerMessage(
           ModalInitOkResponse{"init_ok", "u1", {}, std::nullopt, std::nullopt, std::nullopt})},
      {R"({"type":"init_ok","user_id":"u2","extra":{"x":[1]},"h264":true,"frame_echo":false,
          "client_mediapipe":null,"videos":[{"id":7,"original_file_name":"me.mp4",
          "content_type":"video/mp4","size_bytes":2048,"uploaded_at":"2024-05-01T12:00:00Z",
          "thumbnail":"ignored"}]})",
       ModalServerMessage(
           ModalInitOkResponse{"init_ok", "u2", {video(7, "me.mp4")}, std::nullopt, false, true})},
      {R"({"type":"select_video_ok","video":{"id":9,"original_file_name":"a.mp4",
          "content_type":"video/mp4","size_bytes":2048,"uploaded_at":"2024-05-01T12:00:00Z"}})",
       ModalServerMessage(ModalSelectVideoOkResponse{"select_video_ok", video(9, "a.mp4")})},
      {R"({"type":"source_ready"})",
       ModalServerMessage(ModalSourceReadyResponse{"source_ready", std::nullopt})},
      {R"({"type":"source_ready","detail":null})",
       ModalServerMessage(ModalSourceReadyResponse{"source_ready", std::nullopt})},
      {R"({"type":"source_ready","detail":"face found"})",
       ModalServerMessage(ModalSourceReadyResponse{"source_ready", "face found"})},
      {R"({"type":"loop_started","total_frames":90,"fps":30})",
       ModalServerMessage(ModalLoopStartedResponse{"loop_started", 90, 30})},
      // A whole number written with a fraction still reads as an integer.
      {R"({"type":"loop_started","total_frames":9e1,"fps":30.0})",
       ModalServerMessage(ModalLoopStartedResponse{"loop_started", 90, 30})},
      {R"({"type":"loop_complete","total_frames":90})",
       ModalServerMessage(ModalLoopCompleteResponse{"loop_complete", 90})},
      {R"({"type":"error","code":"busy","message":"Try later"})",
       ModalServerMessage(ModalErrorResponse{"error", "busy", "Try later"})},
      {R"({"type":"server_ping"})",
       ModalServerMessage(ModalServerPing{"server_ping", std::nullopt})},
      {R"({"type":"server_ping","ts":null})",
       ModalServerMessage(ModalServerPing{"server_ping", std::nullopt})},
      {R"({"type":"server_ping","ts":1712345678901})",
       ModalServerMessage(ModalServerPing{"server_ping", 1712345678901})},
      {R"({"type":"pipeline_ready"})", ModalServerMessage(ModalPipelineReady{"pipeline_ready"})},
      {R"({"type":"video_loading","video_id":12})",
       ModalServerMessage(ModalVideoLoadingNotification{"video_loading", 12})},
      {R"({"type":"frame_echo","id":18446744073709551615,"server_ms":12.5})",
       ModalServerMessage(ModalFrameEcho{"frame_echo", 18446744073709551615ull, 12.5})},
      {R"({"type":"frame_echo","id":3,"server_ms":12})",
       ModalServerMessage(ModalFrameEcho{"frame_echo", 3, 12.0})},
      {R"({"type":"client_mediapipe_off"})", ModalServerMessage(ModalClientMediaPipeOff{})},
      // No body is read: whatever else the object holds does not matter.
      {R"({"type":"need_key","videos":5,"user_id":null})", ModalServerMessage(ModalNeedKey{})},
  };
  for (const auto& testCase : cases) {
    // SCOPED_TRACE puts the JSON text on every failure inside the iteration.
    SCOPED_TRACE(testCase.text);
    const auto decoded = ModalServerMessage::decode(testCase.text);
    // ASSERT stops the iteration before value() is read from a failed result, and it prints the
    // description.
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(decoded.value(), testCase.expected);
  }
}

TEST(ModalServerMessageDecode, TheFirstReadingFailsWithInvalidJSONOrUnsupportedType) {
  // Forty nested arrays inside an otherwise well-formed object; the decoder refuses this nesting
  // as invalidJSON rather than reading past it.
  const std::string deep =
      R"({"type":"server_ping","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  struct Case {
    std::string text;
    ModalServerMessageDecodingError expected;
  };
  const auto invalid = ModalServerMessageDecodingError::invalidJSON();
  // Every row that lacks an object with a string "type" is invalidJSON. That includes arrays, bare
  // strings, truncated text, a numeric or null type, and invalid UTF-8 in an unrelated value. Type
  // matching is exact and case-sensitive, and the unsupportedType error keeps the raw string,
  // leading space included. "select_video" is not among the accepted names, although the success
  // rows accept "select_video_ok".
  const std::vector<Case> cases = {
      {"", invalid},
      {"hello", invalid},
      {R"({"type":"init_ok")", invalid},
      {R"(["init_ok"])", invalid},
      {R"("init_ok")", invalid},
      {R"({"user_id":"u","videos":[]})", invalid},
      {R"({"type":5})", invalid},
      {R"({"type":null})", invalid},
      {"{\"type\":\"need_key\",\"x\":\"\xC3\x28\"}", invalid},
      {deep, invalid},
      {R"({"type":"Init_OK"})", ModalServerMessageDecodingError::unsupportedType("Init_OK")},
      {R"({"type":"NEED_KEY"})", ModalServerMessageDecodingError::unsupportedType("NEED_KEY")},
      {R"({"type":" need_key"})", ModalServerMessageDecodingError::unsupportedType(" need_key")},
      {R"({"type":"select_video"})",
       ModalServerMessageDecodingError::unsupportedType("select_video")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    const auto decoded = ModalServerMessage::decode(testCase.text);
    ASSERT_FALSE(decoded.ok());
    // A non-null decodingError() shows the failure happened in the first stage; body failures
    // leave it null.
    ASSERT_NE(decoded.error().decodingError(), nullptr);
    EXPECT_EQ(*decoded.error().decodingError(), testCase.expected);
  }
}

// The coding path joins keys with dots and array positions with [i], as in "videos[1].id". An
// absent required key gives keyNotFound, and null in a required field gives valueNotFound. A wrong
// JSON type gives typeMismatch. A number outside the field's range gives dataCorrupted, and so do
// a negative value for an unsigned id and a fraction where an integer is needed.
TEST(ModalServerMessageDecode, TheBodyReadingFailsOnMissingOrWrongValues) {
  using Kind = ModalBodyDecodingError::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string path;
  };
  const std::vector<Case> cases = {
      {R"({"type":"loop_started","total_frames":10})", Kind::keyNotFound, "fps"},
      {R"({"type":"init_ok","videos":[]})", Kind::keyNotFound, "user_id"},
      {R"({"type":"init_ok","user_id":"u"})", Kind::keyNotFound, "videos"},
      {R"({"type":"init_ok","user_id":5,"videos":[]})", Kind::typeMismatch, "user_id"},
      {R"({"type":"init_ok","user_id":"u","videos":[],"h264":"yes"})", Kind::typeMismatch, "h264"},
      {R"({"type":"init_ok","user_id":"u","videos":{}})", Kind::typeMismatch, "videos"},
      {R"({"type":"init_ok","user_id":"u","videos":[{"id":1,"original_file_name":"a",
          "content_type":"b","size_bytes":1,"uploaded_at":"c"},{"id":"2"}]})",
       Kind::typeMismatch, "videos[1].id"},
      {R"({"type":"select_video_ok","video":{"id":9,"original_file_name":"a.mp4",
          "content_type":"video/mp4","size_bytes":2048}})",
       Kind::keyNotFound, "video.uploaded_at"},
      {R"({"type":"select_video_ok","video":{"id":9,"original_file_name":"a.mp4",
          "content_type":null,"size_bytes":2048,"uploaded_at":"x"}})",
       Kind::valueNotFound, "video.content_type"},
      {R"({"type":"select_video_ok","video":null})", Kind::valueNotFound, "video"},
      {R"({"type":"error","code":"x"})", Kind::keyNotFound, "message"},
      {R"({"type":"server_ping","ts":"now"})", Kind::typeMismatch, "ts"},
      {R"({"type":"video_loading","video_id":9223372036854775808})", Kind::dataCorrupted,
       "video_id"},
      {R"({"type":"loop_started","total_frames":10,"fps":29.97})", Kind::dataCorrupted, "fps"},
      {R"({"type":"frame_echo","id":-1,"server_ms":1})", Kind::dataCorrupted, "id"},
      {R"({"type":"frame_echo","id":1,"server_ms":"1"})", Kind::typeMismatch, "server_ms"},
      {R"({"type":"source_ready","detail":7})", Kind::typeMismatch, "detail"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    const auto decoded = ModalServerMessage::decode(testCase.text);
    ASSERT_FALSE(decoded.ok());
    // Body errors are reached through bodyError(), which is null for first-stage failures; the
    // assertion prints the description to show which stage failed instead.
    const auto* error = decoded.error().bodyError();
    ASSERT_NE(error, nullptr) << decoded.error().description();
    EXPECT_EQ(error->kind, testCase.kind);
    EXPECT_EQ(error->codingPath, testCase.path);
  }
}

TEST(ModalServerMessageDecode, DescriptionsNameTheProblemAndStayShort) {
  const auto missing = ModalServerMessage::decode(R"({"type":"loop_started","total_frames":1})");
  // The descriptions use curly quotation marks, so the expected strings must keep those exact
  // characters.
  EXPECT_EQ(missing.error().description(),
            "The data couldn’t be read because the key “fps” is missing.");
  const auto wrongType = ModalServerMessage::decode(R"({"type":"error","code":1,"message":"m"})");
  EXPECT_EQ(wrongType.error().description(),
            "The data couldn’t be read because the value for “code” is not a string.");
  const auto unknown = ModalServerMessage::decode(R"({"type":"bogus"})");
  EXPECT_EQ(unknown.error().description(), "Unsupported message type “bogus”");
  const auto notJSON = ModalServerMessage::decode("nope");
  EXPECT_EQ(notJSON.error().description(), "The message is not a JSON object with a text “type”");

  // A huge "type" is kept whole in the error but cut in the text shown to people.
  const std::string longType(5000, 'x');
  // The raw type string is 5000 bytes long.
  const auto flood = ModalServerMessage::decode(R"({"type":")" + longType + R"("})");
  ASSERT_NE(flood.error().decodingError(), nullptr);
  EXPECT_EQ(flood.error().decodingError()->type, longType);
  // size() counts bytes, so the curly quotes, which are multi-byte in UTF-8, count against the 200
  // as well.
  EXPECT_LT(flood.error().description().size(), 200u);
}

// The padding alone is kMaxTextBytes long, so with the wrapper the text is over the cap while
// still being a well-formed need_key object. It is refused as invalidJSON, not decoded.
TEST(ModalServerMessageDecode, RefusesTextOverTheSizeCap) {
  std::string text = R"({"type":"need_key","pad":")";
  text += std::string(ModalServerMessage::kMaxTextBytes, 'a');
  text += "\"}";
  const auto decoded = ModalServerMessage::decode(text);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(*decoded.error().decodingError(), ModalServerMessageDecodingError::invalidJSON());
}

// kind() names the alternative a message holds. get<T>() returns a pointer to that alternative, or
// nullptr when the message holds another one. ModalErrorResponse::description() joins code and
// message as "code: message".
TEST(ModalServerMessage, KindFollowsTheCaseOrder) {
  EXPECT_EQ(ModalServerMessage(ModalInitOkResponse{}).kind(), ModalServerMessage::Kind::initOK);
  EXPECT_EQ(ModalServerMessage(ModalFrameEcho{}).kind(), ModalServerMessage::Kind::frameEcho);
  EXPECT_EQ(ModalServerMessage(ModalNeedKey{}).kind(), ModalServerMessage::Kind::needKey);
  const auto decoded = ModalServerMessage::decode(R"({"type":"error","code":"c","message":"m"})");
  ASSERT_TRUE(decoded.ok());
  ASSERT_NE(decoded.value().get<ModalErrorResponse>(), nullptr);
  EXPECT_EQ(decoded.value().get<ModalErrorResponse>()->description(), "c: m");
  EXPECT_EQ(decoded.value().get<ModalNeedKey>(), nullptr);
}

}  // namespace
}  // namespace vorlane
