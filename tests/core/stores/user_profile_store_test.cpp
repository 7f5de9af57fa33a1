/*
 * Exercises UserProfileStore against a real UserDefaults file in a fresh temporary directory and a
 * NotificationCenter whose change notices are queued on a ManualExecutor, so a test sees posted
 * notices only after it drains that executor through delivered(). The profile is kept as JSON text
 * under profileKey and decoded on load, and a value that cannot be decoded reads as none. Waitlist
 * entries share one JSON object under tarvelWaitlistKey, keyed by accountKey(gateway, email). The
 * tests cover reopening the file, which calls post and which stay silent, reads from inside an
 * observer, collision-free keys, recovery from malformed values, concurrent writers and bytes that
 * are not UTF-8.
 */
#include "app/core/stores/user_profile_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "app/core/config/account_key.h"
#include "platform/dispatch/manual_executor.h"

namespace vorlane {
namespace {

// A fresh directory, defaults, store and subscription for every test. Members are destroyed in
// reverse order, so subscription_ goes before main_ and center_, and store_ before defaults_.
class UserProfileStoreTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the path of the
  // directory it created.
  void SetUp() override {
    char pattern[] = "/tmp/vorlane-profile-store.XXXXXX";
    // ASSERT_NE returns from SetUp on failure, so nothing below runs with an unset directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    defaults_ = std::make_unique<UserDefaults>(file());
    // The store is handed the fixture's own defaults and center, which tests then inspect
    // directly.
    store_ = std::make_unique<UserProfileStore>(*defaults_, center_);
    // The observer is bound to main_, so its callback only queues and runs when delivered() drains
    // main_.
    subscription_ = center_.observe(
        notifications::kUserProfileStoreDidChange, main_,
        [this](const Notification& notification) { received_.push_back(notification); });
  }

  // remove_all deletes the directory together with the nested defaults file that any reopened
  // UserDefaults also used.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Every UserDefaults in a test must be built from this one path to see the same data.
  std::filesystem::path file() const { return directory_ / "Vorlane" / "defaults.json"; }

  // Runs the queued callbacks first and then swaps received_ out for an empty vector, so each call
  // reports only the notices since the previous call.
  std::vector<Notification> delivered() {
    main_->runUntilIdle();
    return std::exchange(received_, {});
  }

  // Returns none when the notice carries no object. A by-value any_cast throws if the object holds
  // some other type, which fails the test.
  static std::optional<UserProfile> objectOf(const Notification& notification) {
    if (!notification.object.has_value()) {
      return std::nullopt;
    }
    return std::any_cast<UserProfile>(notification.object);
  }

  std::filesystem::path directory_;
  std::unique_ptr<UserDefaults> defaults_;
  NotificationCenter center_;
  std::unique_ptr<UserProfileStore> store_;
  // Initialised when the fixture is constructed, before SetUp subscribes on it.
  std::shared_ptr<ManualExecutor> main_ = std::make_shared<ManualExecutor>();
  NotificationCenter::Subscription subscription_;
  std::vector<Notification> received_;
};

// Covers an empty store reading as none, a silent save, and the stored text as a second
// UserDefaults reads it from disk.
TEST_F(UserProfileStoreTest, SaveLoadAndSurviveARestart) {
  EXPECT_EQ(store_->load(), std::nullopt);
  const UserProfile profile{12, "ada@example.com", "Ada", std::nullopt};
  store_->save(profile, /*notify=*/false);
  EXPECT_EQ(store_->load(), profile);
  EXPECT_TRUE(delivered().empty());

  // A new process reads the same file.
  UserDefaults reopened(file());
  UserProfileStore again(reopened, center_);
  EXPECT_EQ(again.load(), profile);
  // ASSERT stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(reopened.stringValue(std::string(UserProfileStore::profileKey)));
  // The text is parsed before comparing, so member order and spacing do not matter. The unset
  // lastName is left out entirely instead of being written as null.
  EXPECT_EQ(nlohmann::json::parse(*reopened.stringValue(std::string(UserProfileStore::profileKey))),
            (nlohmann::json{{"id", 12}, {"email", "ada@example.com"}, {"firstName", "Ada"}}));
}

TEST_F(UserProfileStoreTest, SaveWithNotifyPostsTheStoredProfile) {
  const UserProfile profile{3, "grace@example.com", std::nullopt, "Hopper"};
  // Calling save without the flag posts, and the posted object is the saved profile itself.
  store_->save(profile);
  auto notes = delivered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "UserProfileStoreDidChange");
  EXPECT_EQ(objectOf(notes[0]), profile);
}

// clear(false) removes the key itself and posts nothing. clear(true) posts exactly one notice that
// has no object.
TEST_F(UserProfileStoreTest, ClearRemovesAndNotifiesWithoutObject) {
  store_->save(UserProfile{3, "grace@example.com", std::nullopt, std::nullopt}, false);
  store_->clear(/*notify=*/false);
  EXPECT_EQ(store_->load(), std::nullopt);
  EXPECT_TRUE(delivered().empty());
  EXPECT_FALSE(defaults_->object(std::string(UserProfileStore::profileKey)).has_value());

  store_->save(UserProfile{3, "grace@example.com", std::nullopt, std::nullopt}, false);
  store_->clear(/*notify=*/true);
  auto notes = delivered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(notes[0].object.has_value());
  EXPECT_EQ(store_->load(), std::nullopt);
}

// Each value is written straight into the defaults under the profile key, bypassing save. Every
// one must load as none instead of throwing, and that includes a JSON object holding valid fields,
// because only text is decoded.
TEST_F(UserProfileStoreTest, UndecodableStoredValuesLoadAsNone) {
  const std::string key(UserProfileStore::profileKey);
  const nlohmann::json values[] = {
      R"({"id":1,"firstName":"A"})",  // lacks "email"
      "not json", 42,
      nlohmann::json{{"id", 1}, {"email", "a@b"}},  // an object, not the stored text
  };
  for (const auto& value : values) {
    defaults_->set(key, value);
    // The dumped value in the message shows which entry failed.
    EXPECT_EQ(store_->load(), std::nullopt) << value.dump();
  }
}

TEST_F(UserProfileStoreTest, ObserverMayReadTheStoreFromItsCallback) {
  // Delivered on another thread's queue while the poster continues: nothing holds the lock.
  auto queue = std::make_shared<ManualExecutor>();
  std::optional<UserProfile> seen;
  auto subscription = center_.observe(notifications::kUserProfileStoreDidChange, queue,
                                      [&](const Notification&) { seen = store_->load(); });
  const UserProfile profile{5, "x@y.z", std::nullopt, std::nullopt};
  store_->save(profile);
  // The queue runs only after save has returned, and the observer then reads back the saved
  // profile, so the write is visible by the time the notice runs.
  queue->runUntilIdle();
  EXPECT_EQ(seen, profile);
}

// The stored value is the first argument, and the key combines gateway and email. The same email
// under two gateways gives two separate entries.
TEST_F(UserProfileStoreTest, WaitlistEntriesAreKeptPerAccount) {
  const std::string gateway = "https://gateway.example.com";
  store_->setTarvelWaitlistEntry("ada@example.com", gateway, "ada@example.com");
  store_->setTarvelWaitlistEntry("grace+loop@example.com", gateway, "grace@example.com");
  store_->setTarvelWaitlistEntry("ada@example.com", "https://other.example.com", "ada@example.com");

  EXPECT_EQ(store_->tarvelWaitlistEntry(gateway, "ada@example.com"), "ada@example.com");
  EXPECT_EQ(store_->tarvelWaitlistEntry(gateway, "grace@example.com"), "grace+loop@example.com");
  EXPECT_EQ(store_->tarvelWaitlistEntry(gateway, "nobody@example.com"), std::nullopt);

  // Overwriting Ada's entry on one gateway leaves Grace's entry and Ada's entry on the other
  // gateway untouched.
  store_->setTarvelWaitlistEntry("ada.new@example.com", gateway, "ada@example.com");
  EXPECT_EQ(store_->tarvelWaitlistEntry(gateway, "ada@example.com"), "ada.new@example.com");
  EXPECT_EQ(store_->tarvelWaitlistEntry(gateway, "grace@example.com"), "grace+loop@example.com");
  EXPECT_EQ(store_->tarvelWaitlistEntry("https://other.example.com", "ada@example.com"),
            "ada@example.com");

  // Keyed by the account key, the same text the session's Keychain item uses.
  auto stored = defaults_->object(std::string(UserProfileStore::tarvelWaitlistKey));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[accountKey(gateway, "grace@example.com")], "grace+loop@example.com");
  // Waitlist writes never post a change notice.
  EXPECT_TRUE(delivered().empty());
}

TEST_F(UserProfileStoreTest, WaitlistKeysCannotCollideAcrossGatewayAndEmail) {
  // "a:b" + "c" and "a" + "b:c" would join to the same text without the length prefix.
  store_->setTarvelWaitlistEntry("first", "https://a:1", "b");
  store_->setTarvelWaitlistEntry("second", "https://a", "1:b");
  EXPECT_EQ(store_->tarvelWaitlistEntry("https://a:1", "b"), "first");
  EXPECT_EQ(store_->tarvelWaitlistEntry("https://a", "1:b"), "second");
}

// The stored value is a string, an array, and an object with one non-string member. In the third
// case the right key still holds "a@b", yet the whole map reads as empty, and the next record
// replaces it with a one-member object that drops "other".
TEST_F(UserProfileStoreTest, MalformedWaitlistReadsEmptyAndIsReplacedOnNextRecord) {
  const std::string key(UserProfileStore::tarvelWaitlistKey);
  const std::string account = accountKey("https://g", "a@b");
  const nlohmann::json malformed[] = {
      "text",
      nlohmann::json::array({account}),
      nlohmann::json{{account, "a@b"}, {"other", 5}},
  };
  for (const auto& value : malformed) {
    defaults_->set(key, value);
    EXPECT_EQ(store_->tarvelWaitlistEntry("https://g", "a@b"), std::nullopt) << value.dump();
    store_->setTarvelWaitlistEntry("new@b", "https://g", "a@b");
    EXPECT_EQ(defaults_->object(key), (nlohmann::json{{account, "new@b"}})) << value.dump();
  }
}

// clearTarvelWaitlist deletes the waitlist key, leaves the profile in place and posts nothing. The
// reopened file shows that the removal reached disk.
TEST_F(UserProfileStoreTest, ClearTarvelWaitlistForgetsEveryEntryAndKeepsTheProfile) {
  const UserProfile profile{1, "a@b", std::nullopt, std::nullopt};
  store_->save(profile, false);
  store_->setTarvelWaitlistEntry("a@b", "https://g", "a@b");
  store_->setTarvelWaitlistEntry("c@d", "https://g", "c@d");
  store_->clearTarvelWaitlist();
  EXPECT_EQ(store_->tarvelWaitlistEntry("https://g", "a@b"), std::nullopt);
  EXPECT_EQ(store_->tarvelWaitlistEntry("https://g", "c@d"), std::nullopt);
  EXPECT_FALSE(defaults_->object(std::string(UserProfileStore::tarvelWaitlistKey)).has_value());
  EXPECT_EQ(store_->load(), profile);
  EXPECT_TRUE(delivered().empty());

  UserDefaults reopened(file());
  EXPECT_FALSE(reopened.object(std::string(UserProfileStore::tarvelWaitlistKey)).has_value());
}

// Four threads each record 25 entries and save a profile when i is 0, 5, 10, 15 and 20. Every
// entry must be readable afterwards, so no read-modify-write of the shared waitlist object may
// overwrite another thread's record.
TEST_F(UserProfileStoreTest, ConcurrentWaitlistRecordsAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEntries; ++i) {
        const std::string email = "user" + std::to_string(t) + "-" + std::to_string(i) + "@x";
        store_->setTarvelWaitlistEntry(email, "https://g", email);
        if (i % 5 == 0) {
          store_->save(UserProfile{t, email, std::nullopt, std::nullopt});
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      const std::string email = "user" + std::to_string(t) + "-" + std::to_string(i) + "@x";
      EXPECT_EQ(store_->tarvelWaitlistEntry("https://g", email), email);
    }
  }
  // Five notifying saves per thread times four threads gives 20 notices.
  EXPECT_EQ(delivered().size(), static_cast<size_t>(kThreads * kEntries / 5));
}

// Bytes 0xFE and 0xFF appear in a stored value and in the key. Each invalid byte comes back
// replaced by the three-byte sequence the test spells out, and the surrounding text is kept.
TEST_F(UserProfileStoreTest, TextsThatAreNotUtf8AreStoredWithoutBreakingTheFile) {
  const std::string badEmail = "ad\xff@example.com";
  store_->setTarvelWaitlistEntry("x\xfe", "https://g", badEmail);
  // The lookup uses the same raw email, and it still finds the entry stored under that email.
  EXPECT_EQ(store_->tarvelWaitlistEntry("https://g", badEmail), "x\xEF\xBF\xBD");
  store_->save(UserProfile{1, badEmail, std::nullopt, std::nullopt}, false);
  auto loaded = store_->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->email, "ad\xEF\xBF\xBD@example.com");

  // Reopening proves the written file still parses and keeps the waitlist object.
  UserDefaults reopened(file());
  EXPECT_TRUE(reopened.object(std::string(UserProfileStore::tarvelWaitlistKey)).has_value());
}

}  // namespace
}  // namespace vorlane
