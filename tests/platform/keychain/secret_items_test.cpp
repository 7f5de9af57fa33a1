#include "platform/keychain/secret_items.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vorlane::keychain {
namespace {

// No Secret Service answers: every operation fails with a status, and nothing is kept anywhere
// else (a later read still fails rather than finding the "saved" data).
TEST(SecretItemsWithoutService, EveryOperationFails) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlane-no-bus", 1), 0);

  auto saved = saveItem("com.vorlane.tests", "account", bytesOf("secret"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().status, kStatusNoService) << saved.error().detail;

  auto read = readItem("com.vorlane.tests", "account");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().status, kStatusNoService) << read.error().detail;

  auto removed = deleteItem("com.vorlane.tests", "account");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().status, kStatusNoService) << removed.error().detail;
  EXPECT_FALSE(removed.error().detail.empty());
}

}  // namespace
}  // namespace vorlane::keychain
