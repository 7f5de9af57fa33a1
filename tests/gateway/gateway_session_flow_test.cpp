// The session's life cycle as scripts against the fake gateway: sharing one refresh, the reuse
// margin, the retry after "try refresh token", the end of a session, forget and sign-out while
// work is in flight, restoring from a stored password, and the restorable-session check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/gateway/gateway_test_support.h"

namespace vorlane::testing {
namespace {

using Op = InMemoryKeychain::Operation;

// Wraps an auth error in GatewayFailure so that expectations compare against the same type the
// client's results carry.
GatewayFailure authError(GatewayAuthError error) {
  return GatewayFailure(std::move(error));
}

constexpr const char* kRefresh = "/api/v1/internal/auth/session/refresh";
constexpr const char* kVideos = "/api/v1/videos";

class GatewaySessionFlowTest : public GatewayClientTest {
 protected:
  // Scripts the refresh endpoint to answer with new session headers. The refresh token is
  // "refresh-" plus the access token, so "fresh" gives "refresh-fresh". A latch, when given, holds
  // the answer until the test releases it.
  void scriptRefresh(const std::string& access, WallTime expiresAt,
                     std::shared_ptr<FakeLatch> latch = nullptr) {
    FakeResponse response =
        withSession(FakeResponse::json(200, "{}"), access, "refresh-" + access, expiresAt);
    if (latch) {
      response.heldBy(latch);
    }
    gateway.respond("POST", kRefresh, response);
  }

  // Returns the authorization header of each recorded request in arrival order, with an empty
  // string where the header was absent, so tests can check which token each attempt used.
  std::vector<std::string> bearersOf(const std::string& method, const std::string& path) {
    std::vector<std::string> bearers;
    for (const auto& request : gateway.requests(method, path)) {
      bearers.push_back(request.header("authorization").value_or(""));
    }
    return bearers;
  }

  // Records every "GatewaySessionEnded" the client posts.
  struct EndedLog {
    std::vector<GatewaySessionEndedInfo> seen;
    NotificationCenter::Subscription subscription;
  };
  // Heap-allocates the log so the raw pointer captured by the observer stays valid after the
  // unique_ptr moves to the caller. Notifications arrive through the test executor, so callers run
  // it before they read seen.
  std::unique_ptr<EndedLog> watchSessionEnds() {
    auto log = std::make_unique<EndedLog>();
    auto* raw = log.get();
    log->subscription = center.observe(
        notifications::kGatewaySessionEnded, executor, [raw](const Notification& notification) {
          raw->seen.push_back(std::any_cast<GatewaySessionEndedInfo>(notification.object));
        });
    return log;
  }
};

// Both list calls start from a stored session with no access token in memory. The latch holds the
// single refresh, so the second caller has to join it instead of starting its own.
TEST_F(GatewaySessionFlowTest, TwoExpiredCallersShareOneRefresh) {
  storeSession();
  auto latch = std::make_shared<FakeLatch>();
  scriptRefresh("fresh", inOneHour(), latch);
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]"));

  Pending<std::vector<ModalVideoSummary>> first;
  Pending<std::vector<ModalVideoSummary>> second;
  client->listVideos(config, executor, first.callback());
  client->listVideos(config, executor, second.callback());
  executor->runUntilIdle();
  // Running the executor lets both calls reach the refresh, where the latch waits for exactly one
  // arrival.
  ASSERT_TRUE(latch->waitForArrivals(1));
  latch->release();
  EXPECT_TRUE(finish(first).ok());
  EXPECT_TRUE(finish(second).ok());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
  EXPECT_THAT(bearersOf("GET", kVideos), ::testing::ElementsAre("Bearer fresh", "Bearer fresh"));
}

TEST_F(GatewaySessionFlowTest, TheHeldTokenIsUsedOnlyWithMoreThanSixtySecondsLeft) {
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]"));
  scriptRefresh("renewed", inOneHour());

  // Exactly 60 seconds left is not enough: the client refreshes and sends "renewed" instead of
  // "exactly-60".
  signIn("exactly-60", "r1", now() + std::chrono::seconds(60));
  ASSERT_TRUE(listVideos().ok());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
  EXPECT_EQ(bearersOf("GET", kVideos).back(), "Bearer renewed");

  // 60.5 seconds left passes the margin, so the refresh count stays at the 1 from before and the
  // signed-in token is sent as is.
  signIn("sixty-and-a-half", "r2", now() + std::chrono::milliseconds(60500));
  ASSERT_TRUE(listVideos().ok());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
  EXPECT_EQ(bearersOf("GET", kVideos).back(), "Bearer sixty-and-a-half");
}

TEST_F(GatewaySessionFlowTest, ForgetDuringAHeldSignInCancelsItAndSavesNothing) {
  // Runs twice, holding first the sign-in answer and then the profile answer, so that forget lands
  // at each step of the sign-in.
  for (const std::string held : {"POST /api/v1/auth/sign-in", "GET /api/v1/auth/me"}) {
    SCOPED_TRACE(held);
    gateway.clearRequests();
    auto latch = std::make_shared<FakeLatch>();
    FakeResponse signInAnswer = withSession(FakeResponse::json(200, "{}"), "a", "r", inOneHour());
    FakeResponse meAnswer = FakeResponse::json(200, userJSON(kEmail));
    (held.rfind("POST", 0) == 0 ? signInAnswer : meAnswer).heldBy(latch);
    gateway.respond("POST", "/api/v1/auth/sign-in", signInAnswer);
    gateway.respond("GET", "/api/v1/auth/me", meAnswer);

    Pending<GatewayAuthenticationResult> pending;
    client->signIn(gateway.baseURL(), kEmail, "secret", executor, pending.callback());
    ASSERT_TRUE(driveUntil([&] { return latch->arrivals() == 1; }));
    // forgetLocalSession returns the new epoch. The cancelled sign-in must leave the epoch at that
    // value, with nothing saved in the keychain and no cached profile.
    const uint64_t forgotten = client->forgetLocalSession(gateway.baseURL(), kEmail);
    latch->release();
    auto result = finish(pending);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().isCancelled());
    EXPECT_EQ(client->sessionEpoch().value(), forgotten);
    EXPECT_FALSE(keychain->item(identity().accountKey()));
    EXPECT_FALSE(profiles->load());
  }
  EXPECT_EQ(gateway.requestCount("GET", "/api/v1/auth/me"), 1u)
      << "a sign-in cancelled at its first answer does not go on to the profile";
}

TEST_F(GatewaySessionFlowTest, ARefusedRefreshEndsTheSessionWithTheNewGeneration) {
  auto ended = watchSessionEnds();
  storeSession();
  // A 401 from the refresh endpoint ends the session; it is not treated as a passing error.
  gateway.respond("POST", kRefresh, FakeResponse::json(401, "{}"));
  Pending<std::string> pending;
  client->accessToken(identity(), std::nullopt, executor, pending.callback());
  auto result = finish(pending);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), authError(GatewayAuthError::sessionExpired()));
  // The ended notification is delivered through the executor, so the executor must run before the
  // log is read.
  executor->runUntilIdle();
  ASSERT_EQ(ended->seen.size(), 1u);
  EXPECT_EQ(ended->seen[0].client, client.get());
  EXPECT_EQ(ended->seen[0].gateway, identity().gateway);
  EXPECT_EQ(ended->seen[0].email, kEmail);
  // The notification carries the epoch the client moved to when it ended the session.
  EXPECT_EQ(ended->seen[0].generation, client->sessionEpoch().value());
  EXPECT_FALSE(keychain->item(identity().accountKey()));
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  // Every later authorized operation for the account fails until a new sign-in.
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::sessionExpired()));
  // A new sign-in lifts the end, and after it listing works again.
  signIn();
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]"));
  EXPECT_TRUE(listVideos().ok());
}

TEST_F(GatewaySessionFlowTest, TryRefreshTokenRetriesOnceWithTheSameUpload) {
  signIn("old");
  scriptRefresh("new", inOneHour());
  const std::string summary =
      R"({"id":5,"original_file_name":"f.mp4","content_type":"video/mp4","size_bytes":3,"uploaded_at":"t"})";
  // The first upload gets a 401 whose message asks for a refresh; the scripted second answer
  // accepts the retry.
  gateway.script("POST", kVideos,
                 {FakeResponse::json(401, R"({"message":"try refresh token"})"),
                  FakeResponse::json(201, summary)});
  Pending<UploadedVideoSummary> pending;
  client->uploadVideo(std::make_shared<const Bytes>(Bytes{9, 8, 7}), "f.mp4", "video/mp4", config,
                      executor, pending.callback());
  auto result = finish(pending);
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(result.value().id, 5);
  auto sent = gateway.requests("POST", kVideos);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer old");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer new");
  // The retry resends the same multipart form: the boundary in content-type, the length and the
  // first part all match the first attempt.
  EXPECT_EQ(sent[0].header("content-type"), sent[1].header("content-type"));
  EXPECT_EQ(sent[0].header("content-length"), sent[1].header("content-length"));
  EXPECT_EQ(sent[0].formParts[0].content, sent[1].formParts[0].content);
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);

  // Another upload makes another boundary.
  gateway.respond("POST", kVideos, FakeResponse::json(201, summary));
  Pending<UploadedVideoSummary> again;
  client->uploadVideo(std::make_shared<const Bytes>(Bytes{1}), "g.mp4", "video/mp4", config,
                      executor, again.callback());
  ASSERT_TRUE(finish(again).ok());
  // A new upload gets a different boundary, which shows that the equality above comes from reusing
  // the first form and not from a fixed boundary.
  EXPECT_NE(gateway.requests("POST", kVideos).back().header("content-type"),
            sent[0].header("content-type"));
}

TEST_F(GatewaySessionFlowTest, OtherRefusalsEndTheSessionAtOnce) {
  // Each body differs from the one accepted form: the text under detail, a different case, an
  // empty body, an extra detail field, or other words. None of them leads to a refresh.
  for (const std::string body :
       {R"({"detail":"try refresh token"})", R"({"message":"Try refresh token"})", "",
        R"({"message":"try refresh token","detail":{"code":"x"}})",
        R"({"message":"token expired"})"}) {
    SCOPED_TRACE(body);
    // Each round gets a new log so that its count of session ends is its own.
    auto ended = watchSessionEnds();
    gateway.clearRequests();
    signIn("acc");
    gateway.respond("GET", kVideos, FakeResponse::json(401, body));
    EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::sessionExpired()));
    executor->runUntilIdle();
    EXPECT_EQ(ended->seen.size(), 1u);
    EXPECT_EQ(gateway.requestCount("POST", kRefresh), 0u);
    EXPECT_EQ(gateway.requestCount("GET", kVideos), 1u);
  }
}

TEST_F(GatewaySessionFlowTest, ASecondRefusalEndsTheSession) {
  auto ended = watchSessionEnds();
  signIn("acc");
  scriptRefresh("new", inOneHour());
  // Every GET answers 401 with the refresh message. The retry after the one refresh is refused as
  // well, and that second refusal ends the session without another refresh.
  gateway.respond("GET", kVideos, FakeResponse::json(401, R"({"message":"try refresh token"})"));
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::sessionExpired()));
  executor->runUntilIdle();
  EXPECT_EQ(gateway.requestCount("GET", kVideos), 2u);
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
  EXPECT_EQ(ended->seen.size(), 1u);
}

TEST_F(GatewaySessionFlowTest, ForbiddenAndServerErrorsAreNotRetried) {
  auto ended = watchSessionEnds();
  signIn("acc");
  // 403 and 500 both surface as invalidResponse carrying the server's message; neither one
  // refreshes nor ends the session.
  for (int status : {403, 500}) {
    gateway.clearRequests();
    gateway.respond("GET", kVideos, FakeResponse::json(status, R"({"message":"no"})"));
    EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::invalidResponse("no")));
    EXPECT_EQ(gateway.requestCount("GET", kVideos), 1u);
  }
  executor->runUntilIdle();
  EXPECT_TRUE(ended->seen.empty());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 0u);
}

TEST_F(GatewaySessionFlowTest, ARetryUsesATokenAnotherOperationAlreadyRenewed) {
  // The token starts with 5 minutes left, so it is sent without a refresh at first.
  signIn("first", "r", now() + std::chrono::minutes(5));
  auto latch = std::make_shared<FakeLatch>();
  // Answers the old token with the refresh message and holds that answer; a request with any other
  // token succeeds.
  gateway.handle("GET", kVideos, [latch](const RecordedRequest& request) {
    if (request.header("authorization") == "Bearer first") {
      return FakeResponse::json(401, R"({"message":"try refresh token"})").heldBy(latch);
    }
    return FakeResponse::json(200, "[]");
  });
  Pending<std::vector<ModalVideoSummary>> held;
  client->listVideos(config, executor, held.callback());
  executor->runUntilIdle();
  ASSERT_TRUE(latch->waitForArrivals(1));

  // Meanwhile the held token runs low and another operation renews it.
  executor->fakeClock().advance(std::chrono::minutes(4) + std::chrono::seconds(30));
  scriptRefresh("second", now() + std::chrono::minutes(5));
  ASSERT_TRUE(listVideos().ok());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);

  // When the held 401 comes back the token has already changed, so the retry sends "second" with
  // no refresh of its own.
  latch->release();
  EXPECT_TRUE(finish(held).ok());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u) << "no second refresh";
  EXPECT_THAT(bearersOf("GET", kVideos),
              ::testing::ElementsAre("Bearer first", "Bearer second", "Bearer second"));
}

TEST_F(GatewaySessionFlowTest, ForgetWhileARequestIsInFlightCancelsItAndSavesNothing) {
  signIn("acc");
  auto latch = std::make_shared<FakeLatch>();
  gateway.respond("GET", "/api/v1/auth/me",
                  FakeResponse::json(200, userJSON(kEmail, 99)).heldBy(latch));
  Pending<UserProfile> pending;
  client->refreshProfile(gateway.baseURL(), executor, pending.callback());
  executor->runUntilIdle();
  ASSERT_TRUE(latch->waitForArrivals(1));
  // Forget arrives while the profile answer is held, so that answer must not reach the profile
  // cache.
  client->forgetLocalSession(gateway.baseURL(), kEmail);
  latch->release();
  auto result = finish(pending);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().isCancelled());
  EXPECT_FALSE(profiles->load());
  // Forget also blocks the account: later authorized calls fail with sessionExpired instead of
  // restoring a session.
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::sessionExpired()));
}

TEST_F(GatewaySessionFlowTest, ACallerThatCancelsEndsWithoutAMessage) {
  signIn("acc");
  auto latch = std::make_shared<FakeLatch>();
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]").heldBy(latch));
  Pending<std::vector<ModalVideoSummary>> pending;
  GatewayOperation operation = client->listVideos(config, executor, pending.callback());
  executor->runUntilIdle();
  ASSERT_TRUE(latch->waitForArrivals(1));
  // Cancelling through the returned operation ends the callback with a cancelled error whose
  // description is empty, while the gateway answer is still held.
  operation.cancel();
  auto result = finish(pending);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().isCancelled());
  EXPECT_EQ(result.error().description(), "");
  // The latch is released only after the checks, so the result can only have come from the cancel.
  latch->release();
}

TEST_F(GatewaySessionFlowTest, TheEnginesSignOutTellsTheGatewayOnlyWhileTheEpochStands) {
  signIn("acc");
  gateway.respond("POST", "/api/v1/auth/sign-out", FakeResponse::empty(204));
  // Runs the executor until the completion flag is set; signOut calls its completion even when it
  // changes nothing.
  auto signOut = [&](uint64_t generation) {
    bool done = false;
    client->signOut(gateway.baseURL(), kEmail, generation, false, executor, [&] { done = true; });
    EXPECT_TRUE(executor->runUntil([&] { return done; }));
  };
  // A stale generation changes nothing.
  const uint64_t stale = client->sessionEpoch().value() - 1;
  // One below the current epoch: keychain, profile and gateway must all be left untouched.
  signOut(stale);
  EXPECT_TRUE(keychain->item(identity().accountKey()));
  EXPECT_TRUE(profiles->load());
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/auth/sign-out"), 0u);

  // Signing out with the generation that forget returned sends the old access token to the
  // gateway, and the epoch moves past that generation again.
  const uint64_t generation = client->forgetLocalSession(gateway.baseURL(), kEmail);
  signOut(generation);
  auto sent = gateway.requests("POST", "/api/v1/auth/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc");
  EXPECT_GT(client->sessionEpoch().value(), generation);
}

TEST_F(GatewaySessionFlowTest, SigningOutAnotherAccountClearsItsDataButSendsNothing) {
  signIn("ada-acc");
  const auto bob = identity("bob@example.com");
  keychain->setItem(bob.accountKey(), "bob-session");
  keychain->setItem("bob@example.com", "bob-password");
  bool done = false;
  // Bob is not the bound account, so only his session and password items are removed locally and
  // no request is sent.
  client->signOut(gateway.baseURL(), "bob@example.com", 0, true, executor, [&] { done = true; });
  ASSERT_TRUE(executor->runUntil([&] { return done; }));
  EXPECT_FALSE(keychain->item(bob.accountKey()));
  EXPECT_FALSE(keychain->item("bob@example.com"));
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/auth/sign-out"), 0u);
  // Ada's tokens were dropped from memory: her next request refreshes from the stored session.
  EXPECT_TRUE(keychain->item(identity().accountKey()));
  scriptRefresh("ada-new", inOneHour());
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]"));
  ASSERT_TRUE(listVideos().ok());
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
}

TEST_F(GatewaySessionFlowTest, AStoredPasswordRestoresTheSessionOnce) {
  keychain->setItem(kEmail, "kept-password");
  gateway.respond("POST", "/api/v1/auth/sign-in",
                  withSession(FakeResponse::json(200, "{}"), "pw-acc", "pw-ref", inOneHour()));
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]"));
  // A password under the bare email counts as restorable even with no stored session.
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  ASSERT_TRUE(listVideos().ok());
  auto signIns = gateway.requests("POST", "/api/v1/auth/sign-in");
  ASSERT_EQ(signIns.size(), 1u);
  // The sign-in body must carry the stored password.
  EXPECT_NE(signIns[0].body.find("kept-password"), std::string::npos);
  // After the sign-in succeeds the password item is removed, and a session holding the new refresh
  // token takes its place.
  EXPECT_FALSE(keychain->item(kEmail));
  auto stored = StoredGatewaySession::decode(keychain->item(identity().accountKey()).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refreshToken, "pw-ref");

  // The next start restores through the stored session.
  client = makeClient();
  scriptRefresh("ref-acc", inOneHour());
  ASSERT_TRUE(listVideos().ok());
  // Still one sign-in: the second client restored through the stored session, not the password.
  EXPECT_EQ(gateway.requestCount("POST", "/api/v1/auth/sign-in"), 1u);
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
}

TEST_F(GatewaySessionFlowTest, WithoutSessionOrPasswordTheTokenIsMissing) {
  // An empty stored password counts as none, so nothing is sent and the error is missingPassword.
  keychain->setItem(kEmail, "");
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::missingPassword()));
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(GatewaySessionFlowTest, NothingAuthorizedRunsWhileASignInIsUnderWay) {
  auto latch = std::make_shared<FakeLatch>();
  gateway.respond(
      "POST", "/api/v1/auth/oauth/google",
      withSession(FakeResponse::json(200, userJSON(kEmail)), "g", "r", inOneHour()).heldBy(latch));
  Pending<GatewayAuthenticationResult> exchange;
  client->exchangeGoogleCode(gateway.baseURL(), "c", "com.app:/r", "v", "native", executor,
                             exchange.callback());
  executor->runUntilIdle();
  ASSERT_TRUE(latch->waitForArrivals(1));
  Pending<std::string> token;
  // While the Google code exchange is held, an access-token request is refused with a cancelled
  // error.
  client->accessToken(identity(), std::nullopt, executor, token.callback());
  auto refused = finish(token);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().isCancelled());
  latch->release();
  EXPECT_TRUE(finish(exchange).ok());
  Pending<std::string> after;
  client->accessToken(identity(), std::nullopt, executor, after.callback());
  // The exchanged session is now bound, so its access token "g" comes back without a refresh.
  EXPECT_EQ(finish(after).value(), "g");
}

TEST_F(GatewaySessionFlowTest, BindingIsChangedOnlyBySignInAndSignOut) {
  storeSession();
  scriptRefresh("acc", inOneHour());
  gateway.respond("GET", kVideos, FakeResponse::json(200, "[]"));
  const uint64_t before = client->sessionEpoch().value();
  ASSERT_TRUE(listVideos().ok());
  EXPECT_EQ(client->sessionEpoch().value(), before + 1) << "binding an unbound client";

  // A config naming another email must not rebind the client: the call is cancelled and the epoch
  // stays put.
  RuntimeConfig other = config;
  other.gatewayEmail = "bob@example.com";
  Pending<std::vector<ModalVideoSummary>> pending;
  client->listVideos(other, executor, pending.callback());
  auto result = finish(pending);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().isCancelled());
  EXPECT_EQ(client->sessionEpoch().value(), before + 1);
  ASSERT_TRUE(listVideos().ok());
  // The original binding keeps its refreshed token, so no second refresh happens.
  EXPECT_EQ(bearersOf("GET", kVideos).back(), "Bearer acc");
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 1u);
}

TEST_F(GatewaySessionFlowTest, RestorableSessionAnswers) {
  // Nothing stored.
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  // An empty address or an empty email cannot name an account, so the answer is false.
  EXPECT_FALSE(client->hasRestorableSession("", kEmail));
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), ""));
  // A stored session.
  storeSession();
  client = makeClient();
  // The address loses its /health path and the email is trimmed and lower-cased, so both match the
  // stored identity.
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL() + "/health", " ADA@example.com"));
  // Asked again and again, from the cache.
  const int reads = keychain->callCount(Op::read);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  }
  EXPECT_EQ(keychain->callCount(Op::read), reads);

  // Blocked, even with a stored password.
  keychain->setItem(kEmail, "pw");
  client->forgetLocalSession(gateway.baseURL(), kEmail);
  keychain->setItem(kEmail, "pw");
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));

  // A stored password alone, on a fresh start; its answer is cached too.
  client = makeClient();
  // Forget's delete succeeded, so a new client finds no persistent block, and the password alone
  // makes the session restorable.
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  const int readsAfter = keychain->callCount(Op::read);
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  EXPECT_EQ(keychain->callCount(Op::read), readsAfter);

  // When the Keychain cannot answer: whether the cached profile is this account's.
  client = makeClient();
  // With every keychain read failing, the answer falls back to the cached profile: false with
  // none, true once a profile with this email in another case is saved, and false for another
  // email.
  keychain->failAlways(Op::read, KeychainStoreError::unexpectedStatus(-9));
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  profiles->save(UserProfile{1, "Ada@Example.com", std::nullopt, std::nullopt}, false);
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), "bob@example.com"));
  // Clears the forced failure so the fake reads normally again.
  keychain->failAlways(Op::read, std::nullopt);
}

TEST_F(GatewaySessionFlowTest, ASignOutWhoseDeleteFailedStaysSignedOutAfterARestart) {
  signIn("acc");
  // Every keychain delete fails, so neither forget nor signOut can remove the stored session.
  keychain->failAlways(Op::remove, KeychainStoreError::unexpectedStatus(-25));
  bool done = false;
  const uint64_t generation = client->forgetLocalSession(gateway.baseURL(), kEmail);
  client->signOut(gateway.baseURL(), kEmail, generation, false, executor, [&] { done = true; });
  ASSERT_TRUE(executor->runUntil([&] { return done; }));
  keychain->failAlways(Op::remove, std::nullopt);
  ASSERT_TRUE(keychain->item(identity().accountKey())) << "the Keychain kept the session";

  // Next start: the same Keychain and defaults, a new client.
  client = makeClient();
  // The block persisted in defaults outlives the client: the new client neither restores nor
  // refreshes, although the session is still in the keychain.
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  EXPECT_EQ(listVideos().error(), authError(GatewayAuthError::sessionExpired()));
  EXPECT_EQ(gateway.requestCount("POST", kRefresh), 0u);

  // A new sign-in lifts the block.
  signIn("again");
  client = makeClient();
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
}

TEST_F(GatewaySessionFlowTest, StoredPasswordCandidates) {
  profiles->save(UserProfile{1, "ada@example.com", std::nullopt, std::nullopt}, false);
  // Candidates come in order: the given address trimmed with its case kept, if it names the same
  // account; then the account email; then the cached profile's email, if it matches. Duplicates
  // are kept, and a profile for another email is left out.
  EXPECT_THAT(
      client->storedPasswordAccounts("ada@example.com", std::string_view("  Ada@Example.COM\n")),
      ::testing::ElementsAre("Ada@Example.COM", "ada@example.com", "ada@example.com"));
  EXPECT_THAT(
      client->storedPasswordAccounts("ada@example.com", std::string_view("bob@example.com")),
      ::testing::ElementsAre("ada@example.com", "ada@example.com"));
  profiles->save(UserProfile{1, "eve@example.com", std::nullopt, std::nullopt}, false);
  EXPECT_THAT(client->storedPasswordAccounts("ada@example.com", std::nullopt),
              ::testing::ElementsAre("ada@example.com"));

  keychain->setItem("Ada@Example.COM", "");
  keychain->setItem("ada@example.com", "found");
  // The first candidate holds an empty password and is skipped; the next candidate's value is
  // returned together with the account it came from.
  auto found = client->storedPassword("ada@example.com", std::string_view("Ada@Example.COM"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), std::make_pair(std::string("ada@example.com"), std::string("found")));
  // A read error is reported as a failure, not treated as no password.
  keychain->failNext(Op::read, KeychainStoreError::unexpectedStatus(-1));
  EXPECT_FALSE(client->storedPassword("ada@example.com", std::nullopt).ok());
}

}  // namespace
}  // namespace vorlane::testing
