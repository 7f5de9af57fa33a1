#include "app/core/stores/keychain_store.h"

#include <gtest/gtest.h>

#include "tests/fakes/keychain/in_memory_keychain.h"

namespace vorlane {
namespace {

TEST(KeychainStoreServiceName, FollowsTheBundleIdentifier) {
  struct Case {
    std::optional<std::string_view> bundleIdentifier;
    std::string expected;
  };
  const Case cases[] = {
      {"com.vorlane.desktop", "com.vorlane.desktop.gateway"},
      {"com.vorlane.mac", "com.vorlane.gateway"},
      {std::nullopt, "com.vorlane.gateway"},
      {"com.vorlane.mac.beta", "com.vorlane.mac.beta.gateway"},
      {"", ".gateway"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeychainStore::serviceName(c.bundleIdentifier), c.expected)
        << (c.bundleIdentifier ? *c.bundleIdentifier : "(none)");
  }
}

TEST(KeychainStoreServiceName, SharedStoreUsesTheApplicationsService) {
  EXPECT_EQ(KeychainStore::shared()->service(), "com.vorlane.desktop.gateway");
  EXPECT_EQ(KeychainStore::shared(), KeychainStore::shared());
}

TEST(KeychainStoreError, Descriptions) {
  EXPECT_EQ(KeychainStoreError::unexpectedStatus(-25293).description(),
            "Keychain operation failed with status -25293");
  EXPECT_EQ(KeychainStoreError::unexpectedStatus(7).description(),
            "Keychain operation failed with status 7");
  EXPECT_EQ(KeychainStoreError::duplicateItem("com.vorlane.desktop.gateway", "session-v1:1:a:b")
                .description(),
            "A previous Keychain entry for com.vorlane.desktop.gateway (session-v1:1:a:b) is owned "
            "by a different code signature (likely a previously-installed build). Open Keychain "
            "Access, search for \"com.vorlane.desktop.gateway\", delete the matching entry, then "
            "save again.");
  EXPECT_EQ(KeychainStoreError::invalidData().description(),
            "Keychain returned invalid password data");
}

TEST(KeychainStoreError, CasesCompareByPayload) {
  EXPECT_EQ(KeychainStoreError::unexpectedStatus(-2), KeychainStoreError::unexpectedStatus(-2));
  EXPECT_NE(KeychainStoreError::unexpectedStatus(-2), KeychainStoreError::unexpectedStatus(-3));
  EXPECT_NE(KeychainStoreError::duplicateItem("s", "a"),
            KeychainStoreError::duplicateItem("s", "b"));
  EXPECT_NE(KeychainStoreError::invalidData(), KeychainStoreError::unexpectedStatus(0));
}

// The fake stands in for the real store in the gateway's tests, so it must behave like it.
TEST(InMemoryKeychain, BehavesLikeTheStore) {
  InMemoryKeychain keychain;
  auto missing = keychain.read("a");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
  EXPECT_TRUE(keychain.remove("a").ok());

  ASSERT_TRUE(keychain.save("one", "a").ok());
  ASSERT_TRUE(keychain.save("two", "a").ok());
  ASSERT_TRUE(keychain.save("", "b").ok());
  EXPECT_EQ(keychain.read("a").value(), std::optional<std::string>("two"));
  EXPECT_EQ(keychain.read("b").value(), std::optional<std::string>(""));

  keychain.setRawItem("c", Bytes{0xff, 0xfe});
  auto invalid = keychain.read("c");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), KeychainStoreError::invalidData());

  ASSERT_TRUE(keychain.remove("a").ok());
  EXPECT_EQ(keychain.items().count("a"), 0u);
}

TEST(InMemoryKeychain, ScriptedFailuresAreOneShotOrPersistentAndChangeNothing) {
  InMemoryKeychain keychain;
  keychain.setItem("a", "kept");
  const auto locked = KeychainStoreError::unexpectedStatus(-3);
  const auto other = KeychainStoreError::unexpectedStatus(-5);

  keychain.failNext(InMemoryKeychain::Operation::save, locked);
  keychain.failNext(InMemoryKeychain::Operation::save, other);
  auto first = keychain.save("new", "a");
  auto second = keychain.save("new", "a");
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error(), locked);
  EXPECT_EQ(second.error(), other);
  EXPECT_EQ(keychain.item("a"), std::optional<std::string>("kept"));
  EXPECT_TRUE(keychain.save("new", "a").ok());

  keychain.failAlways(InMemoryKeychain::Operation::remove, locked);
  EXPECT_FALSE(keychain.remove("a").ok());
  EXPECT_FALSE(keychain.remove("a").ok());
  EXPECT_EQ(keychain.item("a"), std::optional<std::string>("new"));
  EXPECT_TRUE(keychain.read("a").ok());
  keychain.failAlways(InMemoryKeychain::Operation::remove, std::nullopt);
  EXPECT_TRUE(keychain.remove("a").ok());

  EXPECT_EQ(keychain.callCount(InMemoryKeychain::Operation::save), 3);
  EXPECT_EQ(keychain.callCount(InMemoryKeychain::Operation::remove), 3);
  EXPECT_EQ(keychain.callCount(InMemoryKeychain::Operation::read), 1);
}

}  // namespace
}  // namespace vorlane
