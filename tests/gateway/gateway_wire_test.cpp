/*
 * Checks the wire layer between the gateway client and HTTP. It covers the text of each error kind
 * and how an error message is drawn from a response body. It also covers which values count as
 * secrets and how they are blanked out of error bodies, and how Retry-After is read. It then
 * checks how each sign-in flow maps status codes to errors, and how profile, video and
 * websocket-token answers are parsed. The last part checks the multipart upload body byte for
 * byte, including how header values are cleaned. Each test runs a table of cases against one
 * function, with all times relative to the fixed instant kNow.
 */
#include "app/gateway/gateway_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/gateway/gateway_auth_error.h"
#include "app/gateway/gateway_render_wire.h"
#include "platform/base/time_format.h"

namespace vorlane {
namespace {

using Kind = GatewayAuthError::Kind;

// Builds a response straight from status, body text and headers, with no HTTP involved.
http::Response answer(int status, std::string body, http::HeaderFields headers = {}) {
  return http::Response{status, std::move(headers), bytesOf(body)};
}

// A fixed instant, so results that depend on time do not change between runs.
const WallTime kNow = parseIso8601("2026-03-01T10:00:00.000Z").value();

TEST(GatewayAuthErrorTest, EveryCaseHasItsText) {
  const std::vector<std::pair<GatewayAuthError, std::string>> cases = {
      {GatewayAuthError::weakPassword("Password too short"), "Password too short"},
      {GatewayAuthError::rateLimited(std::nullopt),
       "Too many requests. Please wait a moment and try again"},
      {GatewayAuthError::rateLimited(7), "Too many requests. Retry after 7s"},
      {GatewayAuthError::invalidResponse("x"), "Gateway returned an invalid response: x"},
      {GatewayAuthError::tokenIssueFailed("y"), "Gateway websocket token request failed: y"},
      {GatewayAuthError::userNotActivated("Pending"), "Pending"},
      {GatewayAuthError::tarvelLimitReached("Limit"), "Limit"},
      {GatewayAuthError::networkFailure("Unable to reach the gateway (7)."),
       "Network error: Unable to reach the gateway (7)."},
      {GatewayAuthError::missingGatewayURL(), "Gateway URL is not configured"},
      {GatewayAuthError::missingGatewayEmail(), "Gateway email is not configured"},
      {GatewayAuthError::missingPassword(), "Gateway password is missing"},
      {GatewayAuthError::invalidCredentials(), "Invalid email or password"},
      {GatewayAuthError::sessionExpired(), "Your session has ended. Please sign in again."},
      {GatewayAuthError::featureUnavailable(), "This feature is unavailable in this build."},
      {GatewayAuthError::emailRegisteredWithOtherMethod(),
       "This email is registered with another sign-in method. Sign in using your existing "
       "method."},
      {GatewayAuthError::emailAlreadyInUse(),
       "An account with this email already exists. Try signing in instead."},
      {GatewayAuthError::invalidEmail(), "Enter a valid email address."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // Wrapping an error in GatewayFailure must keep its text unchanged.
    EXPECT_EQ(GatewayFailure(error).description(), text);
  }
  // A cancellation has empty text, so there is nothing to show the user.
  EXPECT_EQ(GatewayFailure::cancelled().description(), "");
  EXPECT_TRUE(GatewayFailure::cancelled().isCancelled());
  EXPECT_FALSE(GatewayFailure(GatewayAuthError::invalidEmail()).isCancelled());
}

TEST(GatewayWireTest, ErrorMessageTakesTheFirstShapeThatFits) {
  // Fields are tried in this order: detail.message, then the top-level message, then detail as a
  // string, then the msg of each detail item joined with "; ". An empty detail list yields an
  // empty message. When none of these fits, a phrase for the status is used. Unlisted 4xx codes
  // such as 418 give "client error", unlisted 5xx codes such as 599 give "server error", and 422
  // has no phrase of its own.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"({"detail":{"code":"c","message":"structured"}})", 400, "structured"},
      {R"({"message":"plain","detail":"other"})", 400, "plain"},
      {R"({"detail":"only detail"})", 400, "only detail"},
      {R"({"detail":[{"msg":"first"},{"msg":"second"}]})", 422, "first; second"},
      {R"({"detail":[]})", 422, ""},
      {R"({"detail":[{"loc":"x"}]})", 422, "client error"},
      {R"({"detail":{"code":"only-code"}})", 404, "not found"},
      {"not json at all", 500, "internal server error"},
      {"", 503, "service unavailable"},
      {R"("bare string")", 401, "unauthorized"},
      {"{}", 418, "client error"},
      {"{}", 599, "server error"},
  };
  // The body is printed on failure because several cases share a status.
  for (const auto& [body, status, message] : cases) {
    EXPECT_EQ(gatewayErrorMessage(bytesOf(body), status), message) << body;
  }
}

TEST(GatewayWireTest, RedactionReplacesSecretsInEveryStringAndDropsWhatIsNotJSON) {
  http::Request request;
  request.headers.set("Authorization", "Bearer acc-123");
  request.body = std::make_shared<const Bytes>(
      bytesOf(R"({"email":"a@b.c","password":"pw-9","code":"code-5","code_verifier":"ver-6"})"));
  GatewaySessionTokens tokens{"held-access", "held-refresh", "held-front", kNow};
  auto secrets = exchangeSecrets(request, tokens);
  // The order is the bearer token from Authorization, then code, code_verifier and password from
  // the body, then the three held tokens. The email is not treated as a secret.
  EXPECT_THAT(secrets, ::testing::ElementsAre("acc-123", "code-5", "ver-6", "pw-9", "held-access",
                                              "held-refresh", "held-front"));

  struct Case {
    std::string body;
    std::string redacted;
  };
  // Only string values are rewritten, at any depth. An object key equal to a secret is kept, as
  // the second case shows. A body whose top level is not an object or array gives an empty result.
  const std::vector<Case> cases = {
      {R"({"detail":{"message":"token acc-123 expired"}})",
       R"({"detail":{"message":"token <redacted> expired"}})"},
      {R"({"acc-123":["pw-9 and code-5",1,true,null],"n":2.5})",
       R"({"acc-123":["<redacted> and <redacted>",1,true,null],"n":2.5})"},
      {R"([{"x":"held-refresh held-front ver-6"}])",
       R"([{"x":"<redacted> <redacted> <redacted>"}])"},
      {"plain text acc-123", ""},
      {R"("acc-123")", ""},
      {"42", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(redactedErrorBody(bytesOf(c.body), secrets)), c.redacted) << c.body;
  }

  // A body whose values are not all strings carries no secrets of its own.
  http::Request mixed;
  mixed.body = std::make_shared<const Bytes>(bytesOf(R"({"password":"pw","n":1})"));
  // The body holds a number, so none of its fields are taken, and no held tokens are passed.
  EXPECT_TRUE(exchangeSecrets(mixed, std::nullopt).empty());
}

TEST(GatewayWireTest, RetryAfter) {
  const WallTime now = kNow - std::chrono::milliseconds(200);
  // Only a bare integer with one optional sign, or an HTTP date in GMT, is accepted. A negative
  // value or a past date gives 0. Spaces, a unit suffix, another zone, a long weekday name or a
  // number too large to hold all give nullopt. The date case shows that part seconds round up, so
  // 90.2 s becomes 91.
  const std::vector<std::pair<std::optional<std::string>, std::optional<int64_t>>> cases = {
      {"120", 120},
      {"-5", 0},
      {"+3", 3},
      {" 120", std::nullopt},
      {"12s", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      // kNow + 90 s, seen 90.2 s ahead.
      {"Sun, 01 Mar 2026 10:01:30 GMT", 91},
      {"Sun, 01 Mar 2026 09:00:00 GMT", 0},
      {"Sun, 01 Mar 2026 10:01:30 PST", std::nullopt},
      {"Sunday, 01 Mar 2026 10:01:30 GMT", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    http::HeaderFields headers;
    if (value) {
      headers.set("retry-after", *value);
    }
    EXPECT_EQ(retryAfterSeconds(headers, now), seconds) << value.value_or("(none)");
  }
}

TEST(GatewayWireTest, StatusMappings) {
  const std::string otherMethod = R"({"detail":{"code":"email_registered_with_other_method"}})";
  const std::string otherCode = R"({"detail":{"code":"something_else","message":"Conflict!"}})";
  const std::string weak = R"({"detail":[{"msg":"The PASSWORD is too short"}]})";
  http::HeaderFields retry{{"Retry-After", "9"}};
  struct Case {
    http::Response response;
    GatewayAuthError standard;
    GatewayAuthError signUp;
    GatewayAuthError google;
  };
  // Columns are the plain, sign-up and Google mappings. Only sign-up turns an unrecognised 409
  // into emailAlreadyInUse. Only sign-up turns a 400 or 422 whose message contains "password", in
  // any case, into weakPassword; the same message on a 500 stays invalidResponse. A 401 means
  // invalid credentials, except for Google, which passes the message on. The other-method code
  // wins in every flow.
  const std::vector<Case> cases = {
      {answer(409, otherMethod), GatewayAuthError::emailRegisteredWithOtherMethod(),
       GatewayAuthError::emailRegisteredWithOtherMethod(),
       GatewayAuthError::emailRegisteredWithOtherMethod()},
      {answer(409, otherCode), GatewayAuthError::invalidResponse("Conflict!"),
       GatewayAuthError::emailAlreadyInUse(), GatewayAuthError::invalidResponse("Conflict!")},
      {answer(409, ""), GatewayAuthError::invalidResponse("conflict"),
       GatewayAuthError::emailAlreadyInUse(), GatewayAuthError::invalidResponse("conflict")},
      {answer(429, "", retry), GatewayAuthError::rateLimited(9), GatewayAuthError::rateLimited(9),
       GatewayAuthError::rateLimited(9)},
      {answer(429, ""), GatewayAuthError::rateLimited(std::nullopt),
       GatewayAuthError::rateLimited(std::nullopt), GatewayAuthError::rateLimited(std::nullopt)},
      {answer(401, R"({"message":"bad"})"), GatewayAuthError::invalidCredentials(),
       GatewayAuthError::invalidCredentials(), GatewayAuthError::invalidResponse("bad")},
      {answer(422, weak), GatewayAuthError::invalidResponse("The PASSWORD is too short"),
       GatewayAuthError::weakPassword("The PASSWORD is too short"),
       GatewayAuthError::invalidResponse("The PASSWORD is too short")},
      {answer(400, R"({"message":"password missing"})"),
       GatewayAuthError::invalidResponse("password missing"),
       GatewayAuthError::weakPassword("password missing"),
       GatewayAuthError::invalidResponse("password missing")},
      {answer(500, weak), GatewayAuthError::invalidResponse("The PASSWORD is too short"),
       GatewayAuthError::invalidResponse("The PASSWORD is too short"),
       GatewayAuthError::invalidResponse("The PASSWORD is too short")},
      {answer(403, "<html>"), GatewayAuthError::invalidResponse("forbidden"),
       GatewayAuthError::invalidResponse("forbidden"),
       GatewayAuthError::invalidResponse("forbidden")},
  };
  // The status is traced because several cases share one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.status);
    EXPECT_EQ(standardStatusError(c.response, kNow), c.standard);
    EXPECT_EQ(signUpStatusError(c.response, kNow), c.signUp);
    EXPECT_EQ(googleStatusError(c.response, kNow), c.google);
  }
}

TEST(GatewayWireTest, UserProfileFromBody) {
  // Unknown keys are ignored, and a missing last_name becomes nullopt.
  auto full = userProfileFromBody(bytesOf(R"({"id":3,"email":"A@B.c","first_name":"Ada","x":1})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value(), (UserProfile{3, "A@B.c", "Ada", std::nullopt}));
  auto nullNames = userProfileFromBody(
      bytesOf(R"({"id":3,"email":"a@b.c","first_name":null,"last_name":null})"));
  ASSERT_TRUE(nullNames.ok());
  EXPECT_FALSE(nullNames.value().firstName.has_value());

  // An empty email, a string or fractional id, a missing id, a non-string name, an array or
  // non-JSON all give the same failure.
  for (const char* body : {R"({"id":3,"email":""})", R"({"id":"3","email":"a@b.c"})",
                           R"({"email":"a@b.c"})", R"({"id":3.5,"email":"a@b.c"})",
                           R"({"id":3,"email":"a@b.c","first_name":5})", "[]", "nope"}) {
    auto result = userProfileFromBody(bytesOf(body));
    ASSERT_FALSE(result.ok()) << body;
    EXPECT_EQ(result.error(),
              GatewayFailure(GatewayAuthError::invalidResponse("invalid profile response")));
  }
}

TEST(GatewayWireTest, VideoSummaries) {
  const std::string one =
      R"({"id":1,"original_file_name":"a.mov","content_type":"video/quicktime","size_bytes":3,"uploaded_at":"2026-01-01"})";
  // All five fields are required. A body with only an id gives nothing.
  auto summary = uploadedVideoSummaryFromBody(bytesOf(one));
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (UploadedVideoSummary{1, "a.mov", "video/quicktime", 3, "2026-01-01"}));
  EXPECT_FALSE(uploadedVideoSummaryFromBody(bytesOf(R"({"id":1})")));

  // A list fails as a whole if any element fails. A single object is not read as a list.
  auto list = videoListFromBody(bytesOf("[" + one + "," + one + "]"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].original_file_name, "a.mov");
  EXPECT_TRUE(videoListFromBody(bytesOf("[]")).value().empty());
  EXPECT_FALSE(videoListFromBody(bytesOf("[" + one + R"(,{"id":2}])")));
  EXPECT_FALSE(videoListFromBody(bytesOf(one)));
}

TEST(GatewayWireTest, WebSocketTokenAnswers) {
  auto body = [](std::string service, std::string url, std::string token, std::string type,
                 std::string expires) {
    // Builds the answer from plain string pieces, so every case supplies all five fields as text.
    return R"({"service":")" + service + R"(","url":")" + url + R"(","token":")" + token +
           R"(","token_type":")" + type + R"(","expires_at":")" + expires + R"("})";
  };
  const std::string good = "2026-03-01T11:00:00Z";
  struct Case {
    http::Response response;
    std::optional<GatewayAuthError> error;
  };
  const GatewayAuthError rejected = GatewayAuthError::invalidResponse("invalid ws-token response");
  // Status 200 or 201 is accepted. token_type must be "bearer" in any case, with no surrounding
  // spaces. The token must not be empty, and the service must match the one asked for. The URL
  // must be http or https with a host, and expires_at must carry a zone. Among 403 codes, only
  // user_not_activated and tarvel_limit_reached get their own kinds, with default texts when no
  // message is sent. Other failures become tokenIssueFailed with the extracted message.
  const std::vector<Case> cases = {
      {answer(200, body("proxy", "https://r.example/x", "t", "bearer", good)), std::nullopt},
      {answer(201, body("proxy", "http://r.example", "t", "Bearer", "2026-03-01T11:00:00.250Z")),
       std::nullopt},
      {answer(200, body("proxy", "https://r.example", "t", "BEARER", good)), std::nullopt},
      {answer(200, body("proxy", "https://r.example", "t", " bearer", good)), rejected},
      {answer(200, body("proxy", "https://r.example", "", "bearer", good)), rejected},
      {answer(200, body("tarvel", "https://r.example", "t", "bearer", good)), rejected},
      {answer(200, body("proxy", "wss://r.example", "t", "bearer", good)), rejected},
      {answer(200, body("proxy", "https:///nohost", "t", "bearer", good)), rejected},
      {answer(200, body("proxy", "not a url", "t", "bearer", good)), rejected},
      {answer(200, R"({"service":"proxy"})"), rejected},
      {answer(200, body("proxy", "https://r.example", "t", "bearer", "2026-03-01T11:00:00")),
       GatewayAuthError::invalidResponse("invalid expires_at")},
      {answer(403, R"({"detail":{"code":"user_not_activated"}})"),
       GatewayAuthError::userNotActivated("Your account is pending activation.")},
      {answer(403, R"({"detail":{"code":"user_not_activated","message":"Wait"}})"),
       GatewayAuthError::userNotActivated("Wait")},
      {answer(403, R"({"detail":{"code":"tarvel_limit_reached"}})"),
       GatewayAuthError::tarvelLimitReached("You've used all your free loops.")},
      {answer(403, R"({"detail":{"code":"other","message":"No"}})"),
       GatewayAuthError::tokenIssueFailed("No")},
      {answer(403, ""), GatewayAuthError::tokenIssueFailed("forbidden")},
      {answer(429, "", {{"Retry-After", "4"}}), GatewayAuthError::rateLimited(4)},
      {answer(500, R"({"message":"down"})"), GatewayAuthError::tokenIssueFailed("down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(textOf(c.response.body));
    auto result = parseWSTokenResponse(c.response, ModalServiceName::proxy, kNow);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), GatewayFailure(*c.error));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().description();
      EXPECT_EQ(result.value().token, "t");
      EXPECT_EQ(result.value().service, ModalServiceName::proxy);
    }
  }
  // A fractional expiry keeps its milliseconds. The URL is returned exactly as sent, with no slash
  // added.
  auto fractional = parseWSTokenResponse(
      answer(200, body("proxy", "https://r.example", "t", "bearer", "2026-03-01T11:00:00.250Z")),
      ModalServiceName::proxy, kNow);
  EXPECT_EQ(fractional.value().expiresAt,
            parseIso8601("2026-03-01T11:00:00Z").value() + std::chrono::milliseconds(250));
  EXPECT_EQ(fractional.value().url, "https://r.example");
}

TEST(GatewayWireTest, MultipartBodyByteForByte) {
  const Bytes content = {0x00, 0xFF, 0x0D};
  // The quotes in the file name become underscores, while the non-ASCII letter is kept as its
  // UTF-8 bytes.
  Bytes body = multipartBody("Boundary-ABC", "clip \"1\" é.mov", "video/mp4", content);
  std::string expected =
      "--Boundary-ABC\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"clip _1_ \xC3\xA9.mov\"\r\n"
      "Content-Type: video/mp4\r\n"
      "\r\n";
  // The content is copied raw, NUL and CR included, so the length must be given explicitly.
  expected += std::string("\x00\xFF\x0D", 3);
  expected += "\r\n--Boundary-ABC--\r\n";
  EXPECT_EQ(textOf(body), expected);
}

TEST(GatewayWireTest, PartHeadersCannotBeInjected) {
  // Each control character in the file name becomes one underscore. CR and LF each count as one,
  // and so does the two-byte line-break character. CR and LF in the content type become
  // underscores too, so no extra part header can be started.
  Bytes body = multipartBody("B", "evil\r\nContent-Type: text/html\r\n\r\n\x7F\xC2\x85x",
                             "video/mp4\r\nX-Injected: 1", Bytes{1});
  const std::string text(textOf(body));
  EXPECT_EQ(text,
            "--B\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"evil__Content-Type: text/html______x\"\r\n"
            "Content-Type: video/mp4__X-Injected: 1\r\n\r\n\x01\r\n--B--\r\n");
  // With true, a tab, an invalid byte and a double quote each become an underscore.
  EXPECT_EQ(sanitizedPartHeaderValue("a\tb\xFF"
                                     "c\"",
                                     true),
            "a_b_c_");
  // With false, quotes are kept, which is what lets the content type pass through unchanged.
  EXPECT_EQ(sanitizedPartHeaderValue("type/\"q\"", false), "type/\"q\"");
}

}  // namespace
}  // namespace vorlane
