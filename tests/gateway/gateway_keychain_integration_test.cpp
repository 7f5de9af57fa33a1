// The session store and the client over the real Secret Service (gnome-keyring, started by
// script/test in a private runtime folder).

#include <gtest/gtest.h>

#include "app/core/stores/keychain_store.h"
#include "tests/gateway/gateway_test_support.h"

namespace vorlane::testing {
namespace {

// Backs the client with a real KeychainStore whose service name carries a random UUID, so each
// test writes to its own namespace and runs do not see each other's items.
class GatewayKeychainIntegrationTest : public GatewayClientTest {
 protected:
  GatewayKeychainIntegrationTest()
      : secrets(std::make_shared<KeychainStore>("com.vorlane.test." + crypto::randomUuid() +
                                                ".gateway")) {}

  // Deletes both items a test may leave in the shared keyring: the session under the identity's
  // account key and any password item kept under the bare email.
  ~GatewayKeychainIntegrationTest() override {
    secrets->remove(identity().accountKey());
    secrets->remove(kEmail);
  }

  // Builds a client over the real store with the fixture's executor, notification center and
  // defaults, so calling it again acts as a new process start that shares the same keychain and
  // defaults.
  std::shared_ptr<GatewayAuthClient> makeRealClient() {
    GatewayAuthClient::Options options;
    options.queue = executor;
    options.notificationCenter = &center;
    options.defaults = defaults.get();
    return GatewayAuthClient::create(secrets, transport, executor->sharedClock(), {true}, profiles,
                                     options);
  }

  std::shared_ptr<KeychainStore> secrets;
};

TEST_F(GatewayKeychainIntegrationTest, SessionStoreRoundTrip) {
  GatewaySessionStore store(secrets, defaults.get());
  // The refresh token carries a two-byte UTF-8 sequence, to check that encoding and keychain
  // storage keep non-ASCII bytes intact.
  StoredGatewaySession session{identity(), "refresh-\xC3\xA9", frontTokenFor(inOneHour()),
                               StoredGatewaySession::Method::google};
  ASSERT_TRUE(store.save(session).ok());
  auto raw = secrets->read(identity().accountKey());
  ASSERT_TRUE(raw.ok()) << raw.error().description();
  ASSERT_TRUE(raw.value());
  EXPECT_EQ(StoredGatewaySession::decode(*raw.value()), session);

  // A second store (a new process) reads it back from the Keychain.
  GatewaySessionStore reader(secrets, defaults.get());
  EXPECT_EQ(reader.load(identity()).value(), session);
  ASSERT_TRUE(reader.clear(identity()).ok());
  EXPECT_FALSE(secrets->read(identity().accountKey()).value());
}

TEST_F(GatewayKeychainIntegrationTest, ASignedInSessionSurvivesARestartAndForgetRemovesIt) {
  client = makeRealClient();
  signIn("first-access", "first-refresh");
  // The sign-in must have written the session through to the keychain, not only kept it in memory.
  EXPECT_TRUE(secrets->read(identity().accountKey()).value());

  // Next start: a new client finds the stored session and refreshes with it.
  client = makeRealClient();
  EXPECT_TRUE(client->hasRestorableSession(gateway.baseURL(), kEmail));
  gateway.respond(
      "POST", "/api/v1/internal/auth/session/refresh",
      withSession(FakeResponse::json(200, "{}"), "second-access", "second-refresh", inOneHour()));
  Pending<std::string> token;
  client->accessToken(identity(), std::nullopt, executor, token.callback());
  auto result = finish(token);
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(result.value(), "second-access");
  // The refresh must authenticate with the refresh token the first client stored, which proves the
  // second client took it from the keychain.
  EXPECT_EQ(
      gateway.requests("POST", "/api/v1/internal/auth/session/refresh")[0].header("authorization"),
      "Bearer first-refresh");

  client->forgetLocalSession(gateway.baseURL(), kEmail);
  EXPECT_FALSE(secrets->read(identity().accountKey()).value());
  client = makeRealClient();
  EXPECT_FALSE(client->hasRestorableSession(gateway.baseURL(), kEmail));
}

}  // namespace
}  // namespace vorlane::testing
