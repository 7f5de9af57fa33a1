// The client against the fake gateway, one table per endpoint: what is sent (method, path,
// headers, body, time-out), what a success gives, and what every other status becomes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app/core/config/built_in_addresses.h"
#include "app/remote/wire/render_server_address.h"
#include "platform/base/time_format.h"
#include "tests/fakes/logging/capturing_log_sink.h"
#include "tests/gateway/gateway_test_support.h"

namespace vorlane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Flattens the JSON body into a map, so comparisons ignore member order and show exactly which
// keys were sent. Every member must be a string, because get<std::string> throws on any other
// type.
std::map<std::string, std::string> jsonMembers(const RecordedRequest& request) {
  std::map<std::string, std::string> members;
  auto json = nlohmann::json::parse(request.body);
  for (auto it = json.begin(); it != json.end(); ++it) {
    members[it.key()] = it.value().get<std::string>();
  }
  return members;
}

// Every gateway request must carry st-auth-mode set to "header". With a bearer token the
// authorization header must match it; without one the header must be absent entirely, not merely
// empty.
void expectConventions(const RecordedRequest& request, const std::optional<std::string>& bearer) {
  EXPECT_EQ(request.header("st-auth-mode"), "header");
  if (bearer) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + *bearer);
  } else {
    EXPECT_EQ(request.headerCount("authorization"), 0u);
  }
}

// One table row: the fake gateway's answer and the failure the client must report for it.
struct StatusRow {
  FakeResponse response;
  GatewayFailure expected;
};

// Wraps an auth error in the failure type the client reports, so rows compare whole failures.
GatewayFailure authError(GatewayAuthError error) {
  return GatewayFailure(std::move(error));
}

class GatewayEndpointsTest : public GatewayClientTest {
 protected:
  GatewayAuthenticationResult signUpOK() {
    Pending<GatewayAuthenticationResult> pending;
    client->signUp(gateway.baseURL(), kEmail, "pw", std::nullopt, std::nullopt, executor,
                   pending.callback());
    return finish(pending).value();
  }

  // Builds a ws-token answer with token_type "bearer" and the expiry written in ISO 8601 with
  // milliseconds.
  std::string wsTokenBody(const std::string& service, const std::string& url,
                          const std::string& token, WallTime expires) {
    return nlohmann::json{{"service", service},
                          {"url", url},
                          {"token", token},
                          {"token_type", "bearer"},
                          {"expires_at", formatIso8601Millis(expires)}}
        .dump();
  }

  // Asks the client for the service's endpoint with the current config and waits until its
  // callback has run.
  GatewayResult<WebSocketEndpoint> endpoint(ModalServiceName service) {
    Pending<WebSocketEndpoint> pending;
    client->webSocketEndpoint(service, config, executor, pending.callback());
    return finish(pending);
  }
};

TEST_F(GatewayEndpointsTest, EveryExchangeIsLoggedWithItsStatusAndNoSecret) {
  ScopedLogCapture capture;
  // The sign-in helper makes two requests (sign-in, then the profile), so three completed entries
  // are expected once the video list fails.
  signIn("secret-access", "secret-refresh");
  gateway.respond("GET", "/api/v1/videos",
                  FakeResponse::json(500, R"({"message":"secret-access leaked"})"));
  EXPECT_FALSE(listVideos().ok());
  // Entries reach sinks on the logging thread.
  ASSERT_TRUE(driveUntil([&] { return capture->count("gateway request completed") >= 3; }));
  std::vector<std::string> statuses;
  // Every entry is checked, not only the request entries. No formatted line may contain a token,
  // the quoted password fragment or the gateway host, even though the 500 body repeats the access
  // token.
  for (const auto& entry : capture->entries()) {
    if (entry.message == "gateway request completed") {
      EXPECT_EQ(entry.level, LogLevel::debug);
      EXPECT_EQ(entry.category, LogCategory::auth);
      EXPECT_FALSE(entry.userVisible);
      statuses.push_back(entry.metadata.at("status"));
    }
    const std::string line = entry.formattedLine();
    for (const char* secret : {"secret-access", "secret-refresh", "secret\"", "127.0.0.1"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Statuses are logged as strings, in request order: sign-in, profile, then the failing list.
  EXPECT_THAT(statuses, ElementsAre("200", "200", "500"));
}

// --- 1: sign-up -----------------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, SignUpSendsTheFormAndAdoptsTheSession) {
  size_t profileNotices = 0;
  // Counts profile-store notifications; each one carries the profile with the email exactly as the
  // gateway returned it.
  auto subscription = center.observe(
      notifications::kUserProfileStoreDidChange, executor, [&](const Notification& n) {
        ++profileNotices;
        EXPECT_EQ(std::any_cast<UserProfile>(n.object).email, "Ada@Example.com");
      });
  // Both 200 and 201 count as success for sign-up; each round replaces the stored session.
  for (int status : {200, 201}) {
    SCOPED_TRACE(status);
    gateway.clearRequests();
    gateway.respond("POST", "/api/v1/auth/sign-up",
                    withSession(FakeResponse::json(status, userJSON("Ada@Example.com")), "acc",
                                "ref", inOneHour()));
    Pending<GatewayAuthenticationResult> pending;
    // The padded, mixed-case address is trimmed and lower-cased in the request, and the password
    // with quotes goes out verbatim. The empty last-name string is left out of the form.
    client->signUp(gateway.baseURL(), "  Ada@Example.COM ", "pw \"1\"", std::string("Ada"),
                   std::string(""), executor, pending.callback());
    auto result = finish(pending);
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_EQ(result.value().profile.email, "Ada@Example.com") << "kept as the gateway sent it";
    // The result is tagged with the session epoch the client holds after adopting the session.
    EXPECT_EQ(result.value().generation, client->sessionEpoch().value());

    auto sent = gateway.requests("POST", "/api/v1/auth/sign-up");
    ASSERT_EQ(sent.size(), 1u);
    expectConventions(sent[0], std::nullopt);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(jsonMembers(sent[0]),
              (std::map<std::string, std::string>{
                  {"email", "ada@example.com"}, {"password", "pw \"1\""}, {"first_name", "Ada"}}));
    // Auth calls wait up to 30 s.
    EXPECT_EQ(transport->last("/api/v1/auth/sign-up")->timeout, std::chrono::seconds(30));

    // The session is stored in the keychain under the identity's account key, with the refresh
    // token from the response headers and the password method.
    auto stored = StoredGatewaySession::decode(keychain->item(identity().accountKey()).value());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "ref");
    EXPECT_EQ(stored->method, StoredGatewaySession::Method::password);
    EXPECT_EQ(profiles->load()->id, 7);
  }
  // Notifications reach the observer through the executor, so they are counted only after it runs
  // idle: one per sign-up, two in all.
  executor->runUntilIdle();
  EXPECT_EQ(profileNotices, 2u);
}

TEST_F(GatewayEndpointsTest, SignUpStatuses) {
  // A 409 without a body means the email is taken, while a 409 with that code means the email
  // belongs to another sign-in method. A 422 takes its message from detail[0].msg. A 400 that
  // mentions the password is a weak password, but the same word in a 500 stays an invalid
  // response. The later rows fail on missing headers, a profile for another account, an empty
  // email or no content.
  const std::vector<StatusRow> rows = {
      {FakeResponse::empty(409), authError(GatewayAuthError::emailAlreadyInUse())},
      {FakeResponse::json(409, R"({"detail":{"code":"email_registered_with_other_method"}})"),
       authError(GatewayAuthError::emailRegisteredWithOtherMethod())},
      {FakeResponse::json(429, "{}").withHeader("Retry-After", "7"),
       authError(GatewayAuthError::rateLimited(7))},
      {FakeResponse::json(401, "{}"), authError(GatewayAuthError::invalidCredentials())},
      {FakeResponse::json(422, R"({"detail":[{"msg":"Password too weak"}]})"),
       authError(GatewayAuthError::weakPassword("Password too weak"))},
      {FakeResponse::json(400, R"({"message":"PASSWORD must have 8 characters"})"),
       authError(GatewayAuthError::weakPassword("PASSWORD must have 8 characters"))},
      {FakeResponse::json(500, R"({"message":"password store down"})"),
       authError(GatewayAuthError::invalidResponse("password store down"))},
      {FakeResponse::json(200, userJSON(kEmail))
           .withHeader("st-access-token", "a")
           .withHeader("st-refresh-token", "r"),
       authError(GatewayAuthError::invalidResponse("missing or invalid front-token header"))},
      {withSession(FakeResponse::json(200, userJSON("someone@else.com")), "a", "r", inOneHour()),
       authError(GatewayAuthError::invalidResponse("profile account mismatch"))},
      {withSession(FakeResponse::json(201, R"({"id":1,"email":""})"), "a", "r", inOneHour()),
       authError(GatewayAuthError::invalidResponse("invalid profile response"))},
      {FakeResponse::json(204, ""), authError(GatewayAuthError::invalidResponse("no content"))},
  };
  // Each failing row must leave no keychain item and no cached profile behind.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response.status);
    gateway.respond("POST", "/api/v1/auth/sign-up", row.response);
    Pending<GatewayAuthenticationResult> pending;
    client->signUp(gateway.baseURL(), kEmail, "pw", std::nullopt, std::nullopt, executor,
                   pending.callback());
    auto result = finish(pending);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected) << result.error().description();
    EXPECT_TRUE(keychain->items().empty());
    EXPECT_FALSE(profiles->load());
  }
}

TEST_F(GatewayEndpointsTest, EmptyPasswordSendsNothingAndLeavesTheEpoch) {
  // Both calls fail before any request is made, so the epoch does not move and the gateway records
  // nothing.
  const uint64_t before = client->sessionEpoch().value();
  Pending<GatewayAuthenticationResult> up;
  client->signUp(gateway.baseURL(), kEmail, "", std::nullopt, std::nullopt, executor,
                 up.callback());
  Pending<GatewayAuthenticationResult> in;
  client->signIn(gateway.baseURL(), kEmail, "", executor, in.callback());
  for (auto* pending : {&up, &in}) {
    auto result = finish(*pending);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), authError(GatewayAuthError::missingPassword()));
  }
  EXPECT_EQ(client->sessionEpoch().value(), before);
  EXPECT_TRUE(gateway.requests().empty());
}

// --- 2 and 3: sign-in and its profile --------------------------------------------------------

TEST_F(GatewayEndpointsTest, SignInSendsCredentialsThenFetchesTheProfileWithTheNewToken) {
  // A password stored under the email beforehand must be removed once a session is adopted.
  keychain->setItem(kEmail, "old-stored-password");
  // The leading space and upper case are normalised away, so the request and the profile both use
  // kEmail.
  auto result = signIn("acc-1", "ref-1", std::nullopt, " ADA@example.com");
  EXPECT_EQ(result.profile.email, kEmail);

  auto signInRequests = gateway.requests("POST", "/api/v1/auth/sign-in");
  ASSERT_EQ(signInRequests.size(), 1u);
  expectConventions(signInRequests[0], std::nullopt);
  EXPECT_EQ(jsonMembers(signInRequests[0]),
            (std::map<std::string, std::string>{{"email", kEmail}, {"password", "secret"}}));
  // The profile fetch uses the access token that sign-in just returned, as a GET with no body.
  auto me = gateway.requests("GET", "/api/v1/auth/me");
  ASSERT_EQ(me.size(), 1u);
  expectConventions(me[0], "acc-1");
  EXPECT_TRUE(me[0].body.empty());
  EXPECT_EQ(transport->last("/api/v1/auth/me")->method, http::Method::get);
  EXPECT_EQ(transport->last("/api/v1/auth/me")->timeout, std::chrono::seconds(30));
  EXPECT_FALSE(keychain->item(kEmail)) << "a stored password is dropped once a session exists";
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
}

TEST_F(GatewayEndpointsTest, SignInStatuses) {
  // A well-formed sign-in answer, used by the rows that fail at the profile step.
  const FakeResponse goodSignIn =
      withSession(FakeResponse::json(200, "{}"), "acc", "ref", inOneHour());
  // Paired with failing sign-ins, so in those rows the failure can only come from the first step.
  const FakeResponse goodMe = FakeResponse::json(200, userJSON(kEmail));
  struct Row {
    FakeResponse signIn;
    FakeResponse me;
    GatewayFailure expected;
  };
  // A 409 with another code passes on detail.message, and a non-JSON 500 body becomes a generic
  // message. The access token "acc", echoed in a profile error, is replaced with <redacted>.
  const std::vector<Row> rows = {
      {FakeResponse::json(401, R"({"message":"nope"})"), goodMe,
       authError(GatewayAuthError::invalidCredentials())},
      {FakeResponse::json(429, "{}").withHeader("Retry-After", "3"), goodMe,
       authError(GatewayAuthError::rateLimited(3))},
      {FakeResponse::json(409, R"({"detail":{"code":"email_registered_with_other_method"}})"),
       goodMe, authError(GatewayAuthError::emailRegisteredWithOtherMethod())},
      {FakeResponse::json(409, R"({"detail":{"code":"x","message":"Conflict"}})"), goodMe,
       authError(GatewayAuthError::invalidResponse("Conflict"))},
      {FakeResponse::json(500, "oops"), goodMe,
       authError(GatewayAuthError::invalidResponse("internal server error"))},
      {FakeResponse::json(200, "{}").withHeader("st-refresh-token", "r"), goodMe,
       authError(GatewayAuthError::invalidResponse("missing or invalid st-access-token header"))},
      {goodSignIn, FakeResponse::json(401, "{}"),
       authError(GatewayAuthError::invalidCredentials())},
      {goodSignIn, FakeResponse::json(500, R"({"detail":{"message":"token acc is bad"}})"),
       authError(GatewayAuthError::invalidResponse("token <redacted> is bad"))},
      {goodSignIn, FakeResponse::json(200, userJSON("other@example.com")),
       authError(GatewayAuthError::invalidResponse("profile account mismatch"))},
      {goodSignIn, FakeResponse::json(200, R"({"id":1})"),
       authError(GatewayAuthError::invalidResponse("invalid profile response"))},
  };
  for (const auto& row : rows) {
    // The expected description labels each row in a failure trace.
    SCOPED_TRACE(row.expected.description());
    gateway.respond("POST", "/api/v1/auth/sign-in", row.signIn);
    gateway.respond("GET", "/api/v1/auth/me", row.me);
    Pending<GatewayAuthenticationResult> pending;
    client->signIn(gateway.baseURL(), kEmail, "secret", executor, pending.callback());
    auto result = finish(pending);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected) << result.error().description();
    // Even when sign-in succeeded and only the profile step failed, no session is kept.
    EXPECT_TRUE(keychain->items().empty());
  }
}

// --- 4: Google code exchange -------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, GoogleExchangeBindsTheAccountTheProfileNames) {
  gateway.respond("POST", "/api/v1/auth/oauth/google",
                  withSession(FakeResponse::json(200, userJSON("Ada@Example.COM")), "g-acc",
                              "g-ref", inOneHour()));
  Pending<GatewayAuthenticationResult> pending;
  // A base URL with a path still reaches the exchange endpoint, so the given path is not part of
  // the request.
  client->exchangeGoogleCode(gateway.baseURL() + "/health", "the-code", "com.app:/redirect",
                             "the-verifier", "native", executor, pending.callback());
  auto result = finish(pending);
  ASSERT_TRUE(result.ok()) << result.error().description();

  auto sent = gateway.requests("POST", "/api/v1/auth/oauth/google");
  ASSERT_EQ(sent.size(), 1u);
  expectConventions(sent[0], std::nullopt);
  // All four members are sent as given, and no email is sent: the account comes from the returned
  // profile.
  EXPECT_EQ(jsonMembers(sent[0]),
            (std::map<std::string, std::string>{{"code", "the-code"},
                                                {"redirect_uri", "com.app:/redirect"},
                                                {"code_verifier", "the-verifier"},
                                                {"client_type", "native"}}));
  auto stored = StoredGatewaySession::decode(keychain->item(identity().accountKey()).value());
  ASSERT_TRUE(stored) << "stored under the lower-cased identity";
  EXPECT_EQ(stored->method, StoredGatewaySession::Method::google);
}

TEST_F(GatewayEndpointsTest, GoogleExchangeStatuses) {
  // Unlike sign-in, a 401 here is an invalid response carrying the server's message. A 409 with
  // another code and no message reads "conflict", a 429 without Retry-After has no delay, and the
  // code echoed in a message is redacted. A blank profile email counts as a missing gateway email.
  const std::vector<StatusRow> rows = {
      {FakeResponse::json(401, R"({"message":"bad code"})"),
       authError(GatewayAuthError::invalidResponse("bad code"))},
      {FakeResponse::json(409, R"({"detail":{"code":"email_registered_with_other_method"}})"),
       authError(GatewayAuthError::emailRegisteredWithOtherMethod())},
      {FakeResponse::json(409, R"({"detail":{"code":"other"}})"),
       authError(GatewayAuthError::invalidResponse("conflict"))},
      {FakeResponse::json(429, "{}"), authError(GatewayAuthError::rateLimited(std::nullopt))},
      {FakeResponse::json(400, R"({"message":"the-code is invalid"})"),
       authError(GatewayAuthError::invalidResponse("<redacted> is invalid"))},
      {withSession(FakeResponse::json(200, R"({"id":1,"email":" "})"), "a", "r", inOneHour()),
       authError(GatewayAuthError::missingGatewayEmail())},
  };
  for (const auto& row : rows) {
    gateway.respond("POST", "/api/v1/auth/oauth/google", row.response);
    Pending<GatewayAuthenticationResult> pending;
    client->exchangeGoogleCode(gateway.baseURL(), "the-code", "com.app:/r", "the-verifier",
                               "native", executor, pending.callback());
    auto result = finish(pending);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected) << result.error().description();
  }
}

// --- 5: session refresh ------------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, RefreshSendsTheStoredRefreshTokenAndKeepsTheMethod) {
  // The stored session's sign-in method must survive the refresh.
  storeSession("stored-refresh", StoredGatewaySession::Method::google);
  gateway.respond("POST", "/api/v1/internal/auth/session/refresh",
                  withSession(FakeResponse::json(200, "{}"), "new-acc", "new-ref", inOneHour()));
  Pending<std::string> pending;
  // No access token is held yet, so asking for one makes the client refresh with the stored
  // refresh token.
  client->accessToken(identity(), std::nullopt, executor, pending.callback());
  auto token = finish(pending);
  ASSERT_TRUE(token.ok()) << token.error().description();
  EXPECT_EQ(token.value(), "new-acc");

  auto sent = gateway.requests("POST", "/api/v1/internal/auth/session/refresh");
  ASSERT_EQ(sent.size(), 1u);
  // The refresh token travels as the bearer token, with an empty body and no content-type header.
  expectConventions(sent[0], "stored-refresh");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(sent[0].headerCount("content-type"), 0u);
  auto stored = StoredGatewaySession::decode(keychain->item(identity().accountKey()).value());
  EXPECT_EQ(stored->refreshToken, "new-ref");
  EXPECT_EQ(stored->method, StoredGatewaySession::Method::google);
}

TEST_F(GatewayEndpointsTest, RefreshStatuses) {
  // The echoed refresh token is redacted, and a missing refresh-token header is an invalid
  // response. Only a 401 means the session has expired.
  const std::vector<StatusRow> rows = {
      {FakeResponse::json(500, R"({"message":"stored-refresh rejected"})"),
       authError(GatewayAuthError::invalidResponse("<redacted> rejected"))},
      {FakeResponse::json(429, "{}").withHeader("Retry-After", "11"),
       authError(GatewayAuthError::rateLimited(11))},
      {FakeResponse::json(409, R"({"detail":{"code":"email_registered_with_other_method"}})"),
       authError(GatewayAuthError::emailRegisteredWithOtherMethod())},
      {FakeResponse::json(200, "{}").withHeader("st-access-token", "a"),
       authError(GatewayAuthError::invalidResponse("missing or invalid st-refresh-token header"))},
      {FakeResponse::json(401, "{}"), authError(GatewayAuthError::sessionExpired())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response.status);
    // A new client and a freshly stored session for each row, so every row starts from the same
    // state.
    client = makeClient();
    storeSession();
    gateway.respond("POST", "/api/v1/internal/auth/session/refresh", row.response);
    Pending<std::string> pending;
    client->accessToken(identity(), std::nullopt, executor, pending.callback());
    auto result = finish(pending);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected) << result.error().description();
  }
}

// --- 3 through the wrapper: profile refresh ----------------------------------------------------

TEST_F(GatewayEndpointsTest, ProfileRefresh) {
  signIn("acc");
  struct Row {
    FakeResponse me;
    std::optional<GatewayFailure> expected;
  };
  // The success row must come first, because the failure rows check that the first name it cached
  // is kept. A mixed-case email counts as the same account, and a negative Retry-After becomes 0.
  const std::vector<Row> rows = {
      {FakeResponse::json(200, R"({"id":9,"email":"ADA@example.com","first_name":"Augusta"})"),
       std::nullopt},
      {FakeResponse::json(200, userJSON("other@example.com")),
       authError(GatewayAuthError::invalidResponse("profile account mismatch"))},
      {FakeResponse::json(200, "[]"),
       authError(GatewayAuthError::invalidResponse("invalid profile response"))},
      {FakeResponse::json(403, R"({"detail":"Forbidden here"})"),
       authError(GatewayAuthError::invalidResponse("Forbidden here"))},
      {FakeResponse::json(429, "{}").withHeader("Retry-After", "-1"),
       authError(GatewayAuthError::rateLimited(0))},
  };
  for (const auto& row : rows) {
    gateway.clearRequests();
    gateway.respond("GET", "/api/v1/auth/me", row.me);
    Pending<UserProfile> pending;
    client->refreshProfile(gateway.baseURL(), executor, pending.callback());
    auto result = finish(pending);
    // Each row must send exactly one profile request with the held token, whether it fails or not.
    auto me = gateway.requests("GET", "/api/v1/auth/me");
    ASSERT_EQ(me.size(), 1u);
    expectConventions(me[0], "acc");
    if (row.expected) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *row.expected) << result.error().description();
      EXPECT_EQ(profiles->load()->firstName, "Augusta") << "a failure keeps the cached profile";
    } else {
      ASSERT_TRUE(result.ok()) << result.error().description();
      EXPECT_EQ(result.value().id, 9);
      EXPECT_EQ(profiles->load(), result.value());
    }
  }
}

TEST_F(GatewayEndpointsTest, ProfileRefreshWithoutCachedProfileSendsNothing) {
  Pending<UserProfile> pending;
  // Without a cached profile the client has no email to check against, so it fails before sending
  // anything.
  client->refreshProfile(gateway.baseURL(), executor, pending.callback());
  auto result = finish(pending);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), authError(GatewayAuthError::missingGatewayEmail()));
  EXPECT_TRUE(gateway.requests().empty());
}

// --- 6: render-server tokens -----------------------------------------------------------------

TEST_F(GatewayEndpointsTest, WebSocketTokenRequestAndAnswers) {
  signIn("acc");
  // Tokens in these rows expire ten minutes ahead.
  const WallTime later = now() + std::chrono::minutes(10);
  struct Row {
    FakeResponse answer;
    std::optional<std::string> url;
    std::optional<GatewayFailure> expected;
  };
  // An https address becomes wss with its path replaced by /ws, and a plain http loopback address
  // becomes ws. An answer naming another service is invalid. The 403 codes map to the usage limit,
  // the pending activation with a fixed text, or a generic token failure.
  const std::vector<Row> rows = {
      {FakeResponse::json(200,
                          wsTokenBody("tarvel", "https://render.example/any/path", "t1", later)),
       "wss://render.example/ws", std::nullopt},
      {FakeResponse::json(201, wsTokenBody("tarvel", "http://127.0.0.1:9000", "t1", later)),
       "ws://127.0.0.1:9000/ws", std::nullopt},
      // Plain http to another host would carry the token in clear text.
      {FakeResponse::json(200, wsTokenBody("tarvel", "http://render.example", "t1", later)),
       std::nullopt,
       authError(GatewayAuthError::tokenIssueFailed("the render server address is not secure"))},
      {FakeResponse::json(200, wsTokenBody("proxy", "https://render.example", "t1", later)),
       std::nullopt, authError(GatewayAuthError::invalidResponse("invalid ws-token response"))},
      {FakeResponse::json(403, R"({"detail":{"code":"tarvel_limit_reached","message":"Done"}})"),
       std::nullopt, authError(GatewayAuthError::tarvelLimitReached("Done"))},
      {FakeResponse::json(403, R"({"detail":{"code":"user_not_activated"}})"), std::nullopt,
       authError(GatewayAuthError::userNotActivated("Your account is pending activation."))},
      {FakeResponse::json(403, "{}"), std::nullopt,
       authError(GatewayAuthError::tokenIssueFailed("forbidden"))},
      {FakeResponse::json(429, "{}").withHeader("Retry-After", "2"), std::nullopt,
       authError(GatewayAuthError::rateLimited(2))},
      {FakeResponse::json(502, R"({"message":"no GPU"})"), std::nullopt,
       authError(GatewayAuthError::tokenIssueFailed("no GPU"))},
  };
  for (const auto& row : rows) {
    gateway.clearRequests();
    gateway.respond("POST", "/api/v1/modal-auth/ws-token", row.answer);
    // Each row asks the gateway again, because tarvel tokens are not cached.
    auto result = endpoint(ModalServiceName::tarvel);
    auto sent = gateway.requests("POST", "/api/v1/modal-auth/ws-token");
    ASSERT_EQ(sent.size(), 1u);
    expectConventions(sent[0], "acc");
    // The request body names only the service.
    EXPECT_EQ(jsonMembers(sent[0]), (std::map<std::string, std::string>{{"service", "tarvel"}}));
    if (row.expected) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *row.expected) << result.error().description();
    } else {
      ASSERT_TRUE(result.ok()) << result.error().description();
      EXPECT_EQ(result.value(), (WebSocketEndpoint{*row.url, "t1"}));
    }
  }
}

TEST_F(GatewayEndpointsTest, ProxyAccessIsCachedWhileMoreThanAMinuteRemains) {
  signIn("acc");
  // The token expires 121 s ahead.
  gateway.respond("POST", "/api/v1/modal-auth/ws-token",
                  FakeResponse::json(200, wsTokenBody("proxy", "https://r.example", "p1",
                                                      now() + std::chrono::seconds(121))));
  ASSERT_TRUE(endpoint(ModalServiceName::proxy).ok());
  executor->fakeClock().advance(std::chrono::seconds(60));  // 61 s left
  EXPECT_EQ(endpoint(ModalServiceName::proxy).value().token, "p1");
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/modal-auth/ws-token"), 1u);
  executor->fakeClock().advance(std::chrono::seconds(1));  // exactly 60 s left
  EXPECT_TRUE(endpoint(ModalServiceName::proxy).ok());
  // At exactly 60 s left, the cached token no longer counts, so a second request is made.
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/modal-auth/ws-token"), 2u);

  // The cache reset makes the next call ask again.
  gateway.respond("POST", "/api/v1/modal-auth/ws-token",
                  FakeResponse::json(200, wsTokenBody("proxy", "https://r.example", "p2",
                                                      now() + std::chrono::hours(1))));
  // The held token still has no more than 60 s left, so this third request fetches p2.
  ASSERT_TRUE(endpoint(ModalServiceName::proxy).ok());
  bool cleared = false;
  client->clearCachedWebSocketAccess(executor, [&] { cleared = true; });
  ASSERT_TRUE(executor->runUntil([&] { return cleared; }));
  EXPECT_EQ(endpoint(ModalServiceName::proxy).value().token, "p2");
  // Two requests for p1, a third for p2, and a fourth after the clear, even though p2 had an hour
  // left.
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/modal-auth/ws-token"), 4u);
}

TEST_F(GatewayEndpointsTest, LoopTokensAreNeverCached) {
  signIn("acc");
  gateway.respond("POST", "/api/v1/modal-auth/ws-token",
                  FakeResponse::json(200, wsTokenBody("tarvel", "https://r.example", "t",
                                                      now() + std::chrono::hours(1))));
  ASSERT_TRUE(endpoint(ModalServiceName::tarvel).ok());
  ASSERT_TRUE(endpoint(ModalServiceName::tarvel).ok());
  // Two calls, each with an hour of validity left, still make two requests.
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/modal-auth/ws-token"), 2u);
}

TEST_F(GatewayEndpointsTest, OldProxyEngineConnectsToTheBuiltInAddress) {
  signIn("acc");
  // With the old proxy engine, the proxy endpoint takes the built-in address but keeps the
  // gateway's token; tarvel keeps the issued address.
  config.usesOldProxy = true;
  for (auto service : {ModalServiceName::proxy, ModalServiceName::tarvel}) {
    gateway.respond("POST", "/api/v1/modal-auth/ws-token",
                    FakeResponse::json(
                        200, wsTokenBody(std::string(rawValue(service)), "https://issued.example",
                                         "tok", now() + std::chrono::hours(1))));
    auto result = endpoint(service);
    ASSERT_TRUE(result.ok()) << result.error().description();
    if (service == ModalServiceName::proxy) {
      EXPECT_EQ(result.value().url, webSocketURL(builtInOldProxyServerURL())->serialized());
    } else {
      EXPECT_EQ(result.value().url, "wss://issued.example/ws");
    }
    EXPECT_EQ(result.value().token, "tok");
  }
  // Both services still ask the gateway for a token.
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/modal-auth/ws-token"), 2u);
}

TEST_F(GatewayEndpointsTest, DemoServerNeedsNoAccount) {
  // No account at all: the demo server address alone is enough.
  config.gatewayEmail = "";
  config.demoServerURL = "http://127.0.0.1:8765/";
  auto loop = endpoint(ModalServiceName::tarvel);
  ASSERT_TRUE(loop.ok()) << loop.error().description();
  // The loop service takes the demo address with http turned into ws and /tarvel as its path, and
  // gets an empty token.
  EXPECT_EQ(loop.value(), (WebSocketEndpoint{"ws://127.0.0.1:8765/tarvel", ""}));
  auto proxy = endpoint(ModalServiceName::proxy);
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy.value().token, "");

  // A non-web scheme gives an invalid demo server URL.
  config.demoServerURL = "ftp://nope";
  auto bad = endpoint(ModalServiceName::tarvel);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), authError(GatewayAuthError::invalidResponse("invalid demo server URL")));

  // Without the capability, the proxy is refused even on the demo server, while the loop service
  // still works.
  client = makeClient(ProductCapabilities{false});
  config.demoServerURL = "http://127.0.0.1:8765";
  auto refused = endpoint(ModalServiceName::proxy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), authError(GatewayAuthError::featureUnavailable()));
  EXPECT_TRUE(endpoint(ModalServiceName::tarvel).ok());
  // The demo paths never contact the gateway.
  EXPECT_TRUE(gateway.requests().empty());
}

// --- 7: Loop waitlist --------------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, LoopWaitlist) {
  signIn("acc");
  struct Row {
    FakeResponse answer;
    std::optional<GatewayFailure> expected;
  };
  // A 200 with a message is still a failure, and a 422 here means an invalid email. Only the 204
  // row succeeds, and it comes last so the earlier rows can check that no entry was saved.
  const std::vector<Row> rows = {
      {FakeResponse::json(200, R"({"message":"Already queued"})"),
       authError(GatewayAuthError::invalidResponse("Already queued"))},
      {FakeResponse::json(422, R"({"detail":[{"msg":"bad"}]})"),
       authError(GatewayAuthError::invalidEmail())},
      {FakeResponse::json(409, R"({"detail":{"code":"email_registered_with_other_method"}})"),
       authError(GatewayAuthError::emailRegisteredWithOtherMethod())},
      {FakeResponse::json(429, "{}"), authError(GatewayAuthError::rateLimited(std::nullopt))},
      {FakeResponse::empty(204), std::nullopt},
  };
  for (const auto& row : rows) {
    gateway.clearRequests();
    gateway.respond("POST", "/api/v1/tarvel-waitlist", row.answer);
    std::optional<GatewayStatus> status;
    // The email goes out and is stored exactly as given, leading space and case included.
    client->joinLoopWaitlist(" Friend@Example.com", config, executor,
                             [&](GatewayStatus s) { status = s; });
    ASSERT_TRUE(executor->runUntil([&] { return status.has_value(); }));
    auto sent = gateway.requests("POST", "/api/v1/tarvel-waitlist");
    ASSERT_EQ(sent.size(), 1u);
    expectConventions(sent[0], "acc");
    EXPECT_EQ(jsonMembers(sent[0]),
              (std::map<std::string, std::string>{{"email", " Friend@Example.com"}}));
    const auto entry = profiles->tarvelWaitlistEntry(identity().gateway, identity().email);
    if (row.expected) {
      ASSERT_FALSE(status->ok());
      EXPECT_EQ(status->error(), *row.expected) << status->error().description();
      EXPECT_FALSE(entry);
    } else {
      EXPECT_TRUE(status->ok());
      EXPECT_EQ(entry, " Friend@Example.com");
    }
  }
}

// --- 8: upload ---------------------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, UploadSendsOneFilePart) {
  signIn("acc");
  const std::string summary =
      R"({"id":12,"original_file_name":"me.mov","content_type":"video/quicktime","size_bytes":3,"uploaded_at":"2026-01-01T00:00:00Z"})";
  gateway.respond("POST", "/api/v1/videos", FakeResponse::json(201, summary));
  // The content holds a zero byte, which must come through the multipart encoding unchanged.
  auto content = std::make_shared<const Bytes>(Bytes{'a', 0x00, 'z'});
  Pending<UploadedVideoSummary> pending;
  client->uploadVideo(content, "my \"best\" clip.mov", "video/quicktime", config, executor,
                      pending.callback());
  auto result = finish(pending);
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(result.value(),
            (UploadedVideoSummary{12, "me.mov", "video/quicktime", 3, "2026-01-01T00:00:00Z"}));

  auto sent = gateway.requests("POST", "/api/v1/videos");
  ASSERT_EQ(sent.size(), 1u);
  expectConventions(sent[0], "acc");
  const std::string contentType = sent[0].header("content-type").value();
  const std::string prefix = "multipart/form-data; boundary=Boundary-";
  // The boundary is "Boundary-" followed by a 36-character UUID with no lower-case letters.
  ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  const std::string uuid = contentType.substr(prefix.size());
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_TRUE(std::none_of(uuid.begin(), uuid.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  // The expected body is rebuilt from the boundary the client chose, so its length and bytes can
  // be compared exactly.
  const Bytes expected =
      multipartBody(boundary, "my \"best\" clip.mov", "video/quicktime", *content);
  EXPECT_EQ(sent[0].header("content-length"), std::to_string(expected.size()));
  ASSERT_EQ(sent[0].formParts.size(), 1u);
  EXPECT_EQ(sent[0].formParts[0].name, "file");
  // Double quotes in the file name become underscores in the part header.
  EXPECT_EQ(sent[0].formParts[0].fileName, "my _best_ clip.mov");
  EXPECT_EQ(sent[0].formParts[0].contentType, "video/quicktime");
  EXPECT_EQ(sent[0].formParts[0].content, std::string("a\0z", 3));
  // Uploads get 120 s, against 30 s for the auth calls.
  EXPECT_EQ(transport->last("/api/v1/videos")->timeout, std::chrono::seconds(120));
  EXPECT_EQ(textOf(*transport->last("/api/v1/videos")->body), textOf(expected));
}

TEST_F(GatewayEndpointsTest, UploadStatusesAndRefusals) {
  signIn("acc");
  auto content = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  // A 200 missing summary fields is an invalid upload response, a 413 passes on its message, and a
  // 429 without Retry-After has no delay.
  const std::vector<StatusRow> rows = {
      {FakeResponse::json(200, R"({"id":1})"),
       authError(GatewayAuthError::invalidResponse("invalid video upload response"))},
      {FakeResponse::json(413, R"({"message":"too big"})"),
       authError(GatewayAuthError::invalidResponse("too big"))},
      {FakeResponse::json(429, "{}"), authError(GatewayAuthError::rateLimited(std::nullopt))},
  };
  for (const auto& row : rows) {
    gateway.respond("POST", "/api/v1/videos", row.response);
    Pending<UploadedVideoSummary> pending;
    client->uploadVideo(content, "a.mov", "video/mp4", config, executor, pending.callback());
    auto result = finish(pending);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected) << result.error().description();
  }
  gateway.clearRequests();
  Pending<UploadedVideoSummary> empty;
  // Empty content is refused before any request is made.
  client->uploadVideo(std::make_shared<const Bytes>(), "a.mov", "video/mp4", config, executor,
                      empty.callback());
  EXPECT_EQ(finish(empty).error(),
            authError(GatewayAuthError::invalidResponse("video content is empty")));
  EXPECT_TRUE(gateway.requests().empty());
}

// --- 9: list ---------------------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, VideoList) {
  signIn("acc");
  const std::string video =
      R"({"id":1,"original_file_name":"a.mov","content_type":"video/mp4","size_bytes":10,"uploaded_at":"x"})";
  struct Row {
    FakeResponse answer;
    std::optional<size_t> count;
    std::optional<GatewayFailure> expected;
  };
  // One incomplete entry fails the whole list. An empty array is a valid empty list, while 204 is
  // no content.
  const std::vector<Row> rows = {
      {FakeResponse::json(200, "[" + video + "," + video + "]"), 2u, std::nullopt},
      {FakeResponse::json(200, "[]"), 0u, std::nullopt},
      {FakeResponse::json(200, "[" + video + R"(,{"id":2}])"), std::nullopt,
       authError(GatewayAuthError::invalidResponse("invalid video list response"))},
      {FakeResponse::empty(204), std::nullopt,
       authError(GatewayAuthError::invalidResponse("no content"))},
      {FakeResponse::json(500, R"({"message":"db"})"), std::nullopt,
       authError(GatewayAuthError::invalidResponse("db"))},
  };
  for (const auto& row : rows) {
    gateway.clearRequests();
    gateway.respond("GET", "/api/v1/videos", row.answer);
    auto result = listVideos();
    auto sent = gateway.requests("GET", "/api/v1/videos");
    ASSERT_EQ(sent.size(), 1u);
    expectConventions(sent[0], "acc");
    if (row.expected) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *row.expected) << result.error().description();
    } else {
      ASSERT_TRUE(result.ok()) << result.error().description();
      EXPECT_EQ(result.value().size(), *row.count);
    }
  }
}

TEST_F(GatewayEndpointsTest, ProxyFeaturesNeedTheCapability) {
  client = makeClient(ProductCapabilities{false});
  config.gatewayEmail = "";  // would fail the identity: the capability is checked first
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::featureUnavailable()));
  Pending<UploadedVideoSummary> upload;
  client->uploadVideo(std::make_shared<const Bytes>(Bytes{1}), "a", "b", config, executor,
                      upload.callback());
  EXPECT_EQ(finish(upload).error(), authError(GatewayAuthError::featureUnavailable()));
  EXPECT_EQ(endpoint(ModalServiceName::proxy).error(),
            authError(GatewayAuthError::featureUnavailable()));
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(GatewayEndpointsTest, UnusableAccountConfiguration) {
  // An email of only spaces counts as no email.
  config.gatewayEmail = "  ";
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::missingGatewayEmail()));
  config.gatewayEmail = kEmail;
  config.gatewayURL = "";
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::missingGatewayURL()));
  // A plain http gateway URL like this one gives a configuration error, still before any request.
  config.gatewayURL = "http://gateway.example.com";
  EXPECT_NE(listVideos().error().configError(), nullptr);
  EXPECT_TRUE(gateway.requests().empty());
}

// --- 10: sign-out ------------------------------------------------------------------------------

TEST_F(GatewayEndpointsTest, SignOutTellsTheGatewayWithTheHeldTokenAndIgnoresTheAnswer) {
  // Each round signs in again, so every status is tried against a fresh held session.
  for (int status : {200, 401, 500}) {
    gateway.clearRequests();
    signIn("held-acc");
    gateway.respond("POST", "/api/v1/auth/sign-out", FakeResponse::json(status, "{}"));
    bool done = false;
    // The sign-out request carries the access token held at that moment.
    client->signOut(gateway.baseURL(), kEmail, 0, /*force=*/true, executor, [&] { done = true; });
    ASSERT_TRUE(executor->runUntil([&] { return done; }));
    auto sent = gateway.requests("POST", "/api/v1/auth/sign-out");
    ASSERT_EQ(sent.size(), 1u);
    expectConventions(sent[0], "held-acc");
    EXPECT_TRUE(sent[0].body.empty());
    // Sign-out waits at most 3 s for the gateway.
    EXPECT_EQ(transport->last("/api/v1/auth/sign-out")->timeout, std::chrono::seconds(3));
    // The stored session and the cached profile are gone whatever status the gateway returned.
    EXPECT_FALSE(keychain->item(identity().accountKey()));
    EXPECT_FALSE(profiles->load());
  }
}

TEST_F(GatewayEndpointsTest, UnreachableGatewayIsANetworkFailureWithTheCode) {
  // A gateway address that cannot be reached.
  config.gatewayURL = "http://127.0.0.1:1";
  keychain->setItem(kEmail, "pw");
  auto result = listVideos();
  ASSERT_FALSE(result.ok());
  // The network failure keeps the transport's numeric code in its message, and its description
  // adds the "Network error: " prefix.
  EXPECT_EQ(result.error(),
            authError(GatewayAuthError::networkFailure("Unable to reach the gateway (7).")));
  EXPECT_EQ(result.error().description(), "Network error: Unable to reach the gateway (7).");
}

}  // namespace
}  // namespace vorlane::testing
