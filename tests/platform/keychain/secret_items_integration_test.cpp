// Runs against the Secret Service (gnome-keyring) of the test session that script/test starts.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/keychain/secret_items.h"

namespace vorlane::keychain {
namespace {

// How many items, of any schema, carry these attributes (asked of the daemon directly).
int matchingItemCount(const std::string& service, const std::string& account) {
  // The table stores the given pointers without copying them, so service and account must outlive
  // the search; the table is released right after it.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  // A null service uses the default Secret Service connection; SECRET_SEARCH_ALL returns every
  // match rather than only the first, which is what lets a duplicate item be counted.
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    // -1 can never equal an expected count, so a failed search also fails the comparing assertion.
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  // Frees the list and drops the reference that each returned item holds.
  g_list_free_full(items, g_object_unref);
  return count;
}

class SecretItemsIntegrationTest : public ::testing::Test {
 protected:
  // A fresh random service name per test keeps items from earlier runs or other tests out of every
  // lookup.
  const std::string service = "com.vorlane.tests." + crypto::randomUuid();
  const std::string account = "account";

  // Deleting must succeed even when the test already deleted the item or never saved under
  // account, as in the thread test, so deleting an absent item counts as success.
  void TearDown() override { EXPECT_TRUE(deleteItem(service, account).ok()); }

  // Returns the stored bytes, or nullopt when no item exists; a failed read adds a test failure
  // and also yields nullopt.
  std::optional<Bytes> readOK(std::string_view name) {
    auto result = readItem(service, name);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().detail);
    return result.ok() ? result.value() : std::nullopt;
  }
};

TEST_F(SecretItemsIntegrationTest, BinaryDataRoundTripsByteForByte) {
  Bytes every;
  for (int value = 0; value < 256; ++value) {
    every.push_back(static_cast<uint8_t>(value));
  }
  ASSERT_TRUE(saveItem(service, account, every).ok());
  EXPECT_EQ(readOK(account), every);

  // Three zero bytes check that the stored value is not cut short at the first zero byte.
  const Bytes zeros(3, 0);
  ASSERT_TRUE(saveItem(service, account, zeros).ok());
  EXPECT_EQ(readOK(account), zeros);
}

TEST_F(SecretItemsIntegrationTest, EmptyDataIsAPresentItem) {
  // An empty value still creates an item, so reading gives an empty vector, distinct from the
  // nullopt returned for a missing item.
  ASSERT_TRUE(saveItem(service, account, Bytes()).ok());
  EXPECT_EQ(readOK(account), Bytes());
  ASSERT_TRUE(deleteItem(service, account).ok());
  EXPECT_EQ(readOK(account), std::nullopt);
}

TEST_F(SecretItemsIntegrationTest, SaveReplacesInsteadOfAddingASecondItem) {
  ASSERT_TRUE(saveItem(service, account, bytesOf("one")).ok());
  ASSERT_TRUE(saveItem(service, account, bytesOf("two")).ok());
  // Counting through the daemon directly catches a second item that a read would hide by returning
  // just one of them.
  EXPECT_EQ(matchingItemCount(service, account), 1);
  EXPECT_EQ(readOK(account), bytesOf("two"));
  ASSERT_TRUE(deleteItem(service, account).ok());
  EXPECT_EQ(matchingItemCount(service, account), 0);
  EXPECT_EQ(readOK(account), std::nullopt);
}

TEST_F(SecretItemsIntegrationTest, AccountsAreMatchedExactly) {
  ASSERT_TRUE(saveItem(service, account, bytesOf("one")).ok());
  // A different letter case, a trailing space and a prefix each differ from the saved account, so
  // none of them finds the item.
  EXPECT_EQ(readOK("Account"), std::nullopt);
  EXPECT_EQ(readOK("account "), std::nullopt);
  EXPECT_EQ(readOK("accoun"), std::nullopt);
}

TEST_F(SecretItemsIntegrationTest, CallsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own counter slot, so the counters need no lock; joining makes the
  // writes visible before the check.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Distinct account names keep the threads from overwriting each other's items.
      const std::string name = "thread-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const Bytes data = bytesOf(name + "-" + std::to_string(i));
        if (!saveItem(service, name, data).ok()) {
          ++failures[t];
        }
        auto read = readItem(service, name);
        if (!read.ok() || read.value() != data) {
          ++failures[t];
        }
      }
      if (!deleteItem(service, name).ok()) {
        ++failures[t];
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(SecretItemsIntegrationTest, TextsThatCannotCrossTheBusAreRefused) {
  // Invalid UTF-8 and an embedded zero byte; the length constructor keeps the zero and the b after
  // it.
  for (const std::string& bad : {std::string("a\xff"), std::string("a\0b", 3)}) {
    auto saved = saveItem(service, bad, bytesOf("x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().status, kStatusInvalidArgument);
    // The bad text is passed as the service here and as the account in the save above, so both
    // parameters are checked.
    auto read = readItem(bad, account);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().status, kStatusInvalidArgument);
  }
}

}  // namespace
}  // namespace vorlane::keychain
