/*
 * Unit tests for the session value types and the session store. They cover how a gateway address
 * and email become an identity and its account key, how the front-token expiry is read, how the
 * three session headers are taken from a response, and how stored sessions are encoded as JSON.
 * The store tests check caching and blocking over an in-memory keychain and a file-backed
 * UserDefaults. Each store test builds a defaults file in its own temporary folder and reopens
 * that file to act as a restart.
 */
#include "app/gateway/gateway_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/gateway/gateway_session_store.h"
#include "platform/base/time_format.h"
#include "platform/crypto/crypto.h"
#include "tests/fakes/keychain/in_memory_keychain.h"
#include "tests/gateway/gateway_test_support.h"

namespace vorlane {
namespace {

using testing::frontTokenFor;
using testing::frontTokenJSON;
using Op = InMemoryKeychain::Operation;

TEST(GatewaySessionIdentityTest, NormalisesAddressAndEmail) {
  // Each case gives input URL, input email, expected gateway and expected email. Scheme and host
  // are lower-cased, default ports and a trailing slash are dropped, and a trailing /health or /ws
  // is removed. Other paths keep their case, and the email is trimmed and lower-cased.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"HTTPS://Gateway.Example.COM:443/", " Ada@Example.com\n", "https://gateway.example.com",
       "ada@example.com"},
      {"https://gateway.example.com", "ada@example.com", "https://gateway.example.com",
       "ada@example.com"},
      {"https://gateway.example.com/health", "a@b.c", "https://gateway.example.com", "a@b.c"},
      {"https://gateway.example.com/base/ws", "a@b.c", "https://gateway.example.com/base", "a@b.c"},
      {"https://gateway.example.com:8443/Path", "a@b.c", "https://gateway.example.com:8443/Path",
       "a@b.c"},
      {"http://LOCALHOST:80", "a@b.c", "http://localhost", "a@b.c"},
      {"http://127.0.0.1:8080", "a@b.c", "http://127.0.0.1:8080", "a@b.c"},
  };
  for (const auto& [url, email, gateway, normalizedEmail] : cases) {
    auto identity = GatewaySessionIdentity::make(url, email);
    ASSERT_TRUE(identity.ok()) << url << ": " << identity.error().description();
    EXPECT_EQ(identity.value().gateway, gateway) << url;
    EXPECT_EQ(identity.value().email, normalizedEmail);
  }
  // Different spellings of the same account must give the same keychain key.
  EXPECT_EQ(GatewaySessionIdentity::make("HTTPS://G.example:443", "X@Y.z").value().accountKey(),
            GatewaySessionIdentity::make("https://g.example", "x@y.z").value().accountKey());
}

TEST(GatewaySessionIdentityTest, RefusesWhatCannotNameAnAccount) {
  using Kind = GatewayAuthError::Kind;
  // A query, a fragment or user info makes the address unusable as an account name, and it is
  // reported as missing.
  const std::vector<std::pair<std::string, Kind>> missingURL = {
      {"", Kind::missingGatewayURL},
      {"   ", Kind::missingGatewayURL},
      {"https://g.example/?q=1", Kind::missingGatewayURL},
      {"https://g.example/#frag", Kind::missingGatewayURL},
      {"https://user:pw@g.example", Kind::missingGatewayURL},
  };
  for (const auto& [url, kind] : missingURL) {
    auto identity = GatewaySessionIdentity::make(url, "a@b.c");
    ASSERT_FALSE(identity.ok()) << url;
    EXPECT_TRUE(identity.error().is(kind)) << url << ": " << identity.error().description();
  }
  // These fail as config errors instead: an unsupported scheme, plain http to a host other than
  // the local ones accepted above, and no host.
  for (const std::string url : {"ftp://g.example", "http://g.example", "https://"}) {
    auto identity = GatewaySessionIdentity::make(url, "a@b.c");
    ASSERT_FALSE(identity.ok()) << url;
    EXPECT_NE(identity.error().configError(), nullptr) << url;
  }
  auto noEmail = GatewaySessionIdentity::make("https://g.example", " \t\n");
  ASSERT_FALSE(noEmail.ok());
  EXPECT_TRUE(noEmail.error().is(GatewayAuthError::Kind::missingGatewayEmail));
}

TEST(GatewaySessionIdentityTest, AccountKeyCountsBytes) {
  GatewaySessionIdentity plain{"https://g.example.com", "a@b.c"};
  EXPECT_EQ(plain.accountKey(), "session-v1:21:https://g.example.com:a@b.c");
  GatewaySessionIdentity wide{"https://\xC3\xA9.example", "a@b.c"};
  EXPECT_EQ(wide.accountKey(), "session-v1:18:https://\xC3\xA9.example:a@b.c");
}

TEST(FrontTokenTest, Expiry) {
  const WallTime epoch{};
  struct Case {
    std::string token;
    std::optional<WallTime> expiry;
  };
  // ate is read as milliseconds after WallTime's epoch, with a fraction kept to the microsecond,
  // so 1700000000000.5 adds 500 microseconds. Zero, a negative value, a string, a missing field, a
  // non-object, non-JSON and empty or non-base64 input are all refused with the same message.
  const std::vector<Case> cases = {
      {frontTokenJSON(R"({"ate":1700000000000})"),
       epoch + std::chrono::milliseconds(1700000000000)},
      {frontTokenJSON(R"({"uid":"u","ate":1700000000000.5})"),
       epoch + std::chrono::milliseconds(1700000000000) + std::chrono::microseconds(500)},
      {frontTokenJSON(R"({"ate":0})"), std::nullopt},
      {frontTokenJSON(R"({"ate":-5})"), std::nullopt},
      {frontTokenJSON(R"({"ate":"1700000000000"})"), std::nullopt},
      {frontTokenJSON(R"({"other":1})"), std::nullopt},
      {frontTokenJSON(R"([1])"), std::nullopt},
      {frontTokenJSON("not json"), std::nullopt},
      {"", std::nullopt},
      {"%%%%", std::nullopt},
  };
  for (const auto& c : cases) {
    auto expiry = frontTokenExpiry(c.token);
    if (c.expiry) {
      ASSERT_TRUE(expiry.ok()) << c.token;
      EXPECT_EQ(expiry.value(), *c.expiry);
    } else {
      ASSERT_FALSE(expiry.ok()) << c.token;
      EXPECT_EQ(expiry.error(),
                GatewayFailure(GatewayAuthError::invalidResponse("invalid front-token expiry")));
    }
  }
  // Base64 without its padding, or with white space, is refused.
  std::string padded = frontTokenJSON(R"({"ate":17})");
  // The check needs a payload whose encoding ends in padding; otherwise stripping it would test
  // nothing.
  ASSERT_EQ(padded.back(), '=');
  std::string unpadded = padded;
  while (!unpadded.empty() && unpadded.back() == '=') {
    unpadded.pop_back();
  }
  EXPECT_FALSE(frontTokenExpiry(unpadded).ok());
  EXPECT_FALSE(frontTokenExpiry(" " + padded).ok());
  EXPECT_FALSE(frontTokenExpiry(padded.substr(0, 4) + "\n" + padded.substr(4)).ok());
  // An expiry beyond the clock's range saturates instead of overflowing.
  EXPECT_EQ(frontTokenExpiry(frontTokenJSON(R"({"ate":1e300})")).value(), WallTime::max());
}

TEST(GatewaySessionTokensTest, ReadsTheThreeHeaders) {
  const std::string front = frontTokenJSON(R"({"ate":1700000000000})");
  // Header names are matched without regard to case.
  http::HeaderFields good{
      {"ST-Access-Token", "a"}, {"st-refresh-token", "r"}, {"Front-Token", front}};
  auto tokens = GatewaySessionTokens::fromResponse(good);
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(tokens.value().accessToken, "a");
  EXPECT_EQ(tokens.value().refreshToken, "r");
  EXPECT_EQ(tokens.value().frontToken, front);

  struct Case {
    http::HeaderFields headers;
    std::string message;
  };
  // Each case removes or spoils one header. An empty value or one holding a line break counts as
  // invalid, and a front token without a readable expiry gives the expiry error.
  const std::vector<Case> cases = {
      {{{"st-refresh-token", "r"}, {"front-token", front}},
       "missing or invalid st-access-token header"},
      {{{"st-access-token", ""}, {"st-refresh-token", "r"}, {"front-token", front}},
       "missing or invalid st-access-token header"},
      {{{"st-access-token", "a"}, {"st-refresh-token", "r\nx"}, {"front-token", front}},
       "missing or invalid st-refresh-token header"},
      {{{"st-access-token", "a"}, {"st-refresh-token", "r"}},
       "missing or invalid front-token header"},
      {{{"st-access-token", "a"}, {"st-refresh-token", "r"}, {"front-token", "e30"}},
       "invalid front-token expiry"},
  };
  for (const auto& c : cases) {
    auto result = GatewaySessionTokens::fromResponse(c.headers);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error(), GatewayFailure(GatewayAuthError::invalidResponse(c.message)));
  }
}

TEST(StoredGatewaySessionTest, JSONRoundTripAndRefusals) {
  StoredGatewaySession session{
      {"https://g.example", "a@b.c"}, "r", "f", StoredGatewaySession::Method::google};
  auto text = session.encoded();
  ASSERT_TRUE(text);
  // The encoding is compact JSON, and the access token is not part of it.
  EXPECT_EQ(text->find(' '), std::string::npos);
  auto json = nlohmann::json::parse(*text);
  EXPECT_EQ(json["identity"]["gateway"], "https://g.example");
  EXPECT_EQ(json["method"], "google");
  EXPECT_FALSE(json.contains("accessToken"));
  EXPECT_EQ(StoredGatewaySession::decode(*text), session);

  // Refused in turn: an unknown method, an identity without an email, an identity that is not an
  // object, a non-object, and text that is not JSON.
  for (
      const char* bad :
      {R"({"identity":{"gateway":"g","email":"e"},"refreshToken":"r","frontToken":"f","method":"apple"})",
       R"({"identity":{"gateway":"g"},"refreshToken":"r","frontToken":"f","method":"google"})",
       R"({"identity":"g","refreshToken":"r","frontToken":"f","method":"google"})", "[]", "x"}) {
    EXPECT_FALSE(StoredGatewaySession::decode(bad)) << bad;
  }
}

// Each test gets its own temporary folder holding a defaults file, removed in the destructor. The
// keychain is an in-memory fake that counts calls and can be made to fail.
class GatewaySessionStoreTest : public ::testing::Test {
 protected:
  GatewaySessionStoreTest() {
    folder_ = std::filesystem::temp_directory_path() / ("vorlane-store-" + crypto::randomUuid());
    std::filesystem::create_directories(folder_);
    defaults_ = std::make_unique<UserDefaults>(folder_ / "defaults.json");
  }
  ~GatewaySessionStoreTest() override { std::filesystem::remove_all(folder_); }

  // Builds a password session for the fixture identity whose front token expires one hour after
  // WallTime's epoch.
  StoredGatewaySession session(const std::string& refresh = "refresh") const {
    return {identity_, refresh, frontTokenFor(WallTime{} + std::chrono::hours(1)),
            StoredGatewaySession::Method::password};
  }

  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  GatewaySessionIdentity identity_{"https://g.example", "a@b.c"};
  std::filesystem::path folder_;
  std::unique_ptr<UserDefaults> defaults_;
};

TEST_F(GatewaySessionStoreTest, SaveLoadClear) {
  GatewaySessionStore store(keychain_, defaults_.get());
  EXPECT_FALSE(store.load(identity_).value().has_value());
  ASSERT_TRUE(store.save(session()).ok());
  EXPECT_EQ(keychain_->item(identity_.accountKey()), session().encoded());
  EXPECT_EQ(store.load(identity_).value(), session());

  ASSERT_TRUE(store.clear(identity_).ok());
  // A successful clear also blocks the identity.
  EXPECT_TRUE(store.isBlocked(identity_));
  EXPECT_FALSE(keychain_->item(identity_.accountKey()));
  EXPECT_FALSE(store.load(identity_).value().has_value());

  ASSERT_TRUE(store.save(session("again")).ok());
  // Saving a session lifts the block.
  EXPECT_FALSE(store.isBlocked(identity_));
  EXPECT_EQ(store.load(identity_).value()->refreshToken, "again");
}

TEST_F(GatewaySessionStoreTest, RefusesItemsThatAreNotThisIdentitysSession) {
  struct Case {
    std::string text;
    std::string message;
  };
  StoredGatewaySession otherIdentity = session();
  otherIdentity.identity.email = "other@b.c";
  StoredGatewaySession emptyRefresh = session("");
  StoredGatewaySession badFront = session();
  badFront.frontToken = "e30=";
  // Load refuses text that is not JSON, a session for another identity, an empty refresh token and
  // an invalid front token, and each refusal leaves the keychain item in place.
  const std::vector<Case> cases = {
      {"garbage", "invalid stored session"},
      {*otherIdentity.encoded(), "invalid stored session"},
      {*emptyRefresh.encoded(), "invalid stored session"},
      {*badFront.encoded(), "invalid front-token expiry"},
  };
  for (const auto& c : cases) {
    // A new store per case keeps answers cached from the previous case out of the result.
    GatewaySessionStore store(keychain_, defaults_.get());
    keychain_->setItem(identity_.accountKey(), c.text);
    auto loaded = store.load(identity_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), GatewayFailure(GatewayAuthError::invalidResponse(c.message)));
    EXPECT_TRUE(keychain_->item(identity_.accountKey())) << "a failed check keeps the item";
  }
  // Keychain errors pass through.
  GatewaySessionStore store(keychain_, defaults_.get());
  keychain_->failNext(Op::read, KeychainStoreError::unexpectedStatus(-5));
  auto failed = store.load(identity_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), GatewayFailure(KeychainStoreError::unexpectedStatus(-5)));
}

TEST_F(GatewaySessionStoreTest, AnswersFromWhatItKnowsWithoutAskingTheKeychainAgain) {
  GatewaySessionStore store(keychain_, defaults_.get());
  keychain_->setItem(identity_.accountKey(), *session().encoded());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(store.load(identity_).value().has_value());
  }
  // Only the first load reads the keychain; the rest are answered from memory.
  EXPECT_EQ(keychain_->callCount(Op::read), 1);
  ASSERT_TRUE(store.save(session("new")).ok());
  EXPECT_EQ(store.load(identity_).value()->refreshToken, "new");
  // save updates the remembered session, so the next load needs no read.
  EXPECT_EQ(keychain_->callCount(Op::read), 1);
  // A read error is not remembered.
  GatewaySessionIdentity other{"https://g.example", "z@b.c"};
  keychain_->failNext(Op::read, KeychainStoreError::unexpectedStatus(-1));
  EXPECT_FALSE(store.load(other).ok());
  // The failure was not cached, so the second load reads the keychain again and succeeds with no
  // session.
  EXPECT_TRUE(store.load(other).ok());
}

TEST_F(GatewaySessionStoreTest, AFailedSaveChangesNothing) {
  GatewaySessionStore store(keychain_, defaults_.get());
  // clear blocks the identity first, so the failed save must leave that block in place.
  ASSERT_TRUE(store.clear(identity_).ok());
  keychain_->failNext(Op::save, KeychainStoreError::unexpectedStatus(-2));
  auto saved = store.save(session());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), GatewayFailure(KeychainStoreError::unexpectedStatus(-2)));
  EXPECT_TRUE(store.isBlocked(identity_));
}

TEST_F(GatewaySessionStoreTest, ABlockWhoseDeleteFailedSurvivesARestart) {
  // Each block is one run of the application, with the defaults read back from their file.
  const auto file = defaults_->file();
  {
    UserDefaults defaults(file);
    GatewaySessionStore store(keychain_, &defaults);
    ASSERT_TRUE(store.save(session()).ok());
    // The delete fails, yet the store still blocks the identity, answers with no session and
    // records the block in defaults for the next run.
    keychain_->failNext(Op::remove, KeychainStoreError::unexpectedStatus(-3));
    auto cleared = store.clear(identity_);
    ASSERT_FALSE(cleared.ok());
    EXPECT_TRUE(store.isBlocked(identity_));
    EXPECT_FALSE(store.load(identity_).value().has_value());
  }
  ASSERT_TRUE(keychain_->item(identity_.accountKey())) << "the delete failed: the item is there";
  {
    UserDefaults defaults(file);
    GatewaySessionStore store(keychain_, &defaults);
    EXPECT_TRUE(store.isBlocked(identity_));
    EXPECT_FALSE(store.load(identity_).value().has_value());
    // A later successful delete lifts the record.
    ASSERT_TRUE(store.clear(identity_).ok());
  }
  {
    UserDefaults defaults(file);
    // The successful delete removed the whole persistent record from defaults.
    EXPECT_FALSE(defaults.object(std::string(GatewaySessionStore::kPersistentBlocksKey)));
    GatewaySessionStore store(keychain_, &defaults);
    EXPECT_FALSE(store.isBlocked(identity_));
    // A successful save lifts it as well.
    keychain_->failNext(Op::remove, KeychainStoreError::unexpectedStatus(-3));
    // A failing delete records a new block, which the save in the next run must lift.
    EXPECT_FALSE(store.clear(identity_).ok());
  }
  {
    UserDefaults defaults(file);
    GatewaySessionStore store(keychain_, &defaults);
    EXPECT_TRUE(store.isBlocked(identity_));
    ASSERT_TRUE(store.save(session()).ok());
  }
  UserDefaults defaults(file);
  GatewaySessionStore store(keychain_, &defaults);
  EXPECT_FALSE(store.isBlocked(identity_));
  EXPECT_TRUE(store.load(identity_).value().has_value());
}

}  // namespace
}  // namespace vorlane
