// Runs against the Secret Service (gnome-keyring) of the test session that script/test starts.
#include <gtest/gtest.h>

#include "app/core/stores/keychain_store.h"
#include "platform/crypto/crypto.h"
#include "platform/keychain/secret_items.h"

namespace vorlane {
namespace {

class KeychainStoreIntegrationTest : public ::testing::Test {
 protected:
  // A service of its own per test, so runs in parallel never see each other's items.
  KeychainStore store{"com.vorlane.tests." + crypto::randomUuid() + ".gateway"};
  const std::string account = "session-v1:27:https://gateway.example.com:ada@example.com";

  void TearDown() override {
    EXPECT_TRUE(store.remove(account).ok());
    EXPECT_TRUE(store.remove("other").ok());
  }

  std::optional<std::string> readOK(std::string_view name) {
    auto result = store.read(name);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() ? result.value() : std::nullopt;
  }
};

TEST_F(KeychainStoreIntegrationTest, MissingItemReadsAsNoneAndDeletes) {
  EXPECT_EQ(readOK(account), std::nullopt);
  EXPECT_TRUE(store.remove(account).ok());
}

TEST_F(KeychainStoreIntegrationTest, SaveReadOverwriteDelete) {
  const std::string first =
      R"({"identity":{"gateway":"https://g","email":"a@b"},"refreshToken":"r1"})";
  ASSERT_TRUE(store.save(first, account).ok());
  EXPECT_EQ(readOK(account), first);

  const std::string second = "zweite Sitzung — ✓";
  ASSERT_TRUE(store.save(second, account).ok());
  EXPECT_EQ(readOK(account), second);

  ASSERT_TRUE(store.save("unrelated", "other").ok());
  ASSERT_TRUE(store.remove(account).ok());
  EXPECT_EQ(readOK(account), std::nullopt);
  EXPECT_EQ(readOK("other"), "unrelated");
}

TEST_F(KeychainStoreIntegrationTest, EmptyTextIsStoredAsAnItem) {
  ASSERT_TRUE(store.save("", account).ok());
  EXPECT_EQ(readOK(account), std::string());
}

TEST_F(KeychainStoreIntegrationTest, ItemsOfAnotherServiceAreNotVisible) {
  KeychainStore other("com.vorlane.tests." + crypto::randomUuid() + ".gateway");
  ASSERT_TRUE(store.save("mine", account).ok());
  auto result = other.read(account);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), std::nullopt);
  EXPECT_TRUE(other.remove(account).ok());
  EXPECT_EQ(readOK(account), "mine");
}

TEST_F(KeychainStoreIntegrationTest, DataThatIsNotUtf8FailsTheRead) {
  ASSERT_TRUE(keychain::saveItem(store.service(), account, Bytes{'o', 'k', 0xc3, 0x28}).ok());
  auto result = store.read(account);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description(), "Keychain returned invalid password data");
}

TEST_F(KeychainStoreIntegrationTest, AccountThatIsNotUtf8FailsWithAStatus) {
  const std::string badAccount = "session-v1:\xff";
  auto saved = store.save("x", badAccount);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), KeychainStoreError::unexpectedStatus(keychain::kStatusInvalidArgument));
  EXPECT_FALSE(store.read(badAccount).ok());
  EXPECT_FALSE(store.remove(badAccount).ok());
}

}  // namespace
}  // namespace vorlane
