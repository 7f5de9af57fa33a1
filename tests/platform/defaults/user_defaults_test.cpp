/*
 * Tests UserDefaults, a JSON key-value store. Each test gets its own directory from mkdtemp, and
 * the file sits at config/Vorlane/defaults.json beneath it. The tests cover values that survive a
 * reopen, the file and directory permissions, typed reads that convert stored values, recovery
 * from a file that does not parse, replacement of text that is not UTF-8, and withLock, which
 * writes only on change and undoes a body that leaves the store without its object shape. An
 * instance built with std::nullopt has no file at all.
 */
#include "platform/defaults/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/paths/paths.h"

namespace vorlane {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlane-defaults-XXXXXX";
    // mkdtemp creates the directory and fills in the X's in place; root_ copies the result before
    // pattern goes out of scope.
    root_ = mkdtemp(pattern);
    // None of these directories exists yet; the first test expects the store to create them, the
    // last with mode 0700.
    file_ = root_ / "config" / "Vorlane" / "defaults.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // If stat fails, info stays zeroed and this returns 0; the 0777 mask keeps only the permission
  // bits.
  static unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  std::filesystem::path root_;
  std::filesystem::path file_;
};

TEST_F(UserDefaultsTest, ValuesSurviveARestartInAPrivateFile) {
  {
    // The block ends this instance before reopened reads the file, so reopened sees only what
    // reached the disk.
    UserDefaults defaults(file_);
    defaults.set("onboarding.setupGuideSeen.v2", true);
    defaults.set("VORLANE_WS_PING_INTERVAL_SECONDS", "12.5");
    defaults.set("removed", 1);
    defaults.remove("removed");
  }
  UserDefaults reopened(file_);
  EXPECT_TRUE(reopened.boolValue("onboarding.setupGuideSeen.v2"));
  EXPECT_EQ(reopened.doubleValue("VORLANE_WS_PING_INTERVAL_SECONDS"), 12.5);
  EXPECT_FALSE(reopened.object("removed").has_value());
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
  // No temporary files are left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(UserDefaultsTest, TypedReadsConvertLikeTheDefaultsSystem) {
  // Built with no path, so every change stays in memory.
  UserDefaults defaults(std::nullopt);
  defaults.set("number", 4);
  defaults.set("text-number", " -4 ");
  defaults.set("text", "letters");
  defaults.set("flag", true);
  defaults.set("object", nlohmann::json::object());
  // Numbers read as themselves, a numeric string with spaces as its value, letters, objects and
  // missing keys as 0, and true as 1.
  EXPECT_EQ(defaults.doubleValue("number"), 4);
  EXPECT_EQ(defaults.doubleValue("text-number"), -4);
  EXPECT_EQ(defaults.doubleValue("text"), 0);
  EXPECT_EQ(defaults.doubleValue("flag"), 1);
  EXPECT_EQ(defaults.doubleValue("object"), 0);
  EXPECT_EQ(defaults.doubleValue("missing"), 0);
  EXPECT_EQ(defaults.stringValue("text"), "letters");
  // stringValue does not turn a stored number into text; it gives no value instead.
  EXPECT_EQ(defaults.stringValue("number"), std::nullopt);
}

TEST_F(UserDefaultsTest, AnUnreadableFileStartsEmptyAndIsReplacedOnTheNextChange) {
  ASSERT_TRUE(paths::ensurePrivateDirectory(file_.parent_path()));
  // Writes text that is not valid JSON, so the constructor's parse fails.
  std::ofstream(file_) << "{ not json";
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.object("anything").has_value());
  defaults.set("key", "value");
  // A fresh instance reads the value back, which shows that set replaced the unparsable file.
  UserDefaults reopened(file_);
  EXPECT_EQ(reopened.stringValue("key"), "value");
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  {
    UserDefaults defaults(file_);
    // The byte 0xff cannot appear in UTF-8, so it is read back as U+FFFD.
    defaults.set("bad", std::string("a\xff"));
  }
  EXPECT_EQ(UserDefaults(file_).stringValue("bad"), "a\ufffd");
}

TEST_F(UserDefaultsTest, WithLockRewritesOnlyOnChange) {
  UserDefaults defaults(file_);
  // A body that changes nothing must not create the file.
  defaults.withLock([](nlohmann::json&) {});
  EXPECT_FALSE(std::filesystem::exists(file_));
  defaults.withLock([](nlohmann::json& values) { values["map"] = {{"a", "b"}}; });
  EXPECT_EQ(UserDefaults(file_).object("map"), (nlohmann::json{{"a", "b"}}));
  // A body that breaks the object shape is rolled back.
  defaults.withLock([](nlohmann::json& values) { values = 3; });
  // The in-memory value is checked, so the rollback must restore the object in memory, not only on
  // disk.
  EXPECT_EQ(defaults.object("map"), (nlohmann::json{{"a", "b"}}));
}

}  // namespace
}  // namespace vorlane
