/*
 * Fixes the exact wire encoding of client requests. It also fixes the mapping from close codes and
 * reasons to failure messages, and to failure classes, for proxy and loop connections. The raw
 * names of the service enum are checked in both directions.
 */
#include "app/remote/wire/client_messages.h"

#include <gtest/gtest.h>

#include "app/remote/wire/close_codes.h"
#include "app/remote/wire/modal_service_name.h"

namespace vorlane {
namespace {

TEST(ModalClientMessages, EncodeCompactJSONWithExactlyTheirKeys) {
  EXPECT_EQ(ModalInitRequest{}.encode(), R"({"type":"init"})");
  EXPECT_EQ((ModalSelectVideoRequest{"select_video", 42}).encode(),
            R"({"type":"select_video","video_id":42})");
  EXPECT_EQ((ModalSelectVideoRequest{"select_video", -7}).encode(),
            R"({"type":"select_video","video_id":-7})");
  // The largest unsigned 64-bit id encodes in full, and negative video ids keep their sign.
  EXPECT_EQ((ModalFrameMarkRequest{"frame_mark", 18446744073709551615ull}).encode(),
            R"({"type":"frame_mark","id":18446744073709551615})");
  // Default-constructed requests already carry their type string.
  EXPECT_EQ(ModalSelectVideoRequest{}.type, "select_video");
  EXPECT_EQ(ModalFrameMarkRequest{}.type, "frame_mark");
  EXPECT_NE((ModalFrameMarkRequest{"frame_mark", 1}), (ModalFrameMarkRequest{"frame_mark", 2}));
}

TEST(ProxyCloseFailure, FollowsTheCloseCodeTable) {
  using Class = ProxyFailureClass;
  struct Case {
    int code;
    std::optional<std::string> reason;
    ProxyCloseFailure expected;
  };
  // Reading the table: 1000 ignores its reason; 1013, 4401 and 4403 append the reason after a
  // colon when there is one; 4000 is fatal and drops its reason; any other code shows itself in
  // parentheses, with the reason after a colon if present.
  const std::vector<Case> cases = {
      {1000, "bye", {"Proxy websocket closed", Class::retryable}},
      {1000, std::nullopt, {"Proxy websocket closed", Class::retryable}},
      {1013, "busy", {"Server is in use by another device: busy", Class::serverBusy}},
      {1013, std::nullopt, {"Server is in use by another device", Class::serverBusy}},
      {4000, "taken", {"Another viewer took over the demo server", Class::fatal}},
      {4401, "expired", {"Proxy authorization failed: expired", Class::authorizationRejected}},
      {4403, std::nullopt, {"Proxy authorization failed", Class::authorizationRejected}},
      {1006, std::nullopt, {"Proxy websocket closed (1006)", Class::retryable}},
      {4999, "x", {"Proxy websocket closed (4999): x", Class::retryable}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(proxyCloseFailure(testCase.code, testCase.reason), testCase.expected)
        << testCase.code;
  }
}

TEST(LoopCloseFailure, FollowsTheCloseCodeTable) {
  struct Case {
    int code;
    std::optional<std::string> reason;
    bool completed;
    std::optional<std::string> expected;
  };
  // Only 1000 with the loop completed is no failure; 1000 before completion, 1013, 4000 and 1011
  // give the generic message even when completed, and 4401 and 4403 are authorization failures
  // either way.
  const std::vector<Case> cases = {
      {1000, "done", true, std::nullopt},
      {1000, "early", false, "Loop websocket closed (1000): early"},
      {1000, std::nullopt, false, "Loop websocket closed (1000)"},
      {1013, "busy", true, "Loop websocket closed (1013): busy"},
      {4000, std::nullopt, false, "Loop websocket closed (4000)"},
      {4401, "expired", false, "Loop authorization failed: expired"},
      {4403, std::nullopt, true, "Loop authorization failed"},
      {1011, std::nullopt, true, "Loop websocket closed (1011)"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(loopCloseFailure(testCase.code, testCase.reason, testCase.completed),
              testCase.expected)
        << testCase.code;
  }
}

TEST(ModalServiceName, RawValuesRoundTrip) {
  EXPECT_EQ(rawValue(ModalServiceName::proxy), "proxy");
  EXPECT_EQ(rawValue(ModalServiceName::tarvel), "tarvel");
  EXPECT_EQ(modalServiceNameFromRawValue("tarvel"), ModalServiceName::tarvel);
  // Parsing is case-sensitive, so a capitalised name is rejected.
  EXPECT_EQ(modalServiceNameFromRawValue("Proxy"), std::nullopt);
}

}  // namespace
}  // namespace vorlane
