/*
 * Checks that saving a RuntimeConfig writes the user settings file as fixed `key: value` lines
 * with owner-only permissions, and that a save is held back when the configuration came neither
 * from a successful load nor from a user edit. Each fixture test runs inside its own
 * IsolatedLocations, whose userSettingsFile is where saveUserSettings writes when given no target.
 * The save helper asserts a plain write and returns the file's bytes, so tests compare exact text
 * or parse it back with parseSettingsText. Several tests run loadStartupConfig or
 * RuntimeConfig::load first and then save, to prove that a file which failed to load or read stays
 * byte for byte as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/config/runtime_config.h"
#include "app/core/config/settings_file.h"
#include "app/core/config/startup_config.h"
#include "tests/core/config/config_test_support.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

using testing::IsolatedLocations;
using testing::readWholeFile;
using testing::writeFile;

// A configuration allowed to rewrite the user's file, as the settings window hands it over.
RuntimeConfig editable() {
  RuntimeConfig config;
  // Without this mark a default-constructed configuration has the built-in-defaults origin and may
  // not rewrite the user's file, so saveUserSettings would keep the file instead of writing it.
  config.markEditedByUser();
  return config;
}

// Holds the IsolatedLocations for each test's lifetime; userFile is the default save target, which
// the given-target test shows stays uncreated when another path is passed.
class RuntimeConfigSaveTest : public ::testing::Test {
 protected:
  std::filesystem::path userFile() const { return locations_.userSettingsFile(); }

  // Saves to the default target and expects a plain write, then returns the file as read back even
  // if an expectation failed, so a caller can compare the text directly.
  std::string save(const RuntimeConfig& config) {
    const auto result = config.saveUserSettings();
    // The ternary calls error() only on a failed result, and the description is streamed so the
    // test log shows why the save failed.
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    if (result.ok()) {
      EXPECT_EQ(result.value(), SettingsSaveOutcome::written);
    }
    return readWholeFile(userFile());
  }

  IsolatedLocations locations_;
};

// gateway_email is written even when empty, while the camera and proxy video lines are left out
// when unset; the seven lines are joined by '\n' with nothing after the last one.
TEST_F(RuntimeConfigSaveTest, DefaultConfigurationWritesSevenLinesWithoutAFinalNewline) {
  EXPECT_EQ(save(editable()),
            "gateway_email: \n"
            "developer_fps_profiling_enabled: false\n"
            "output_preset: hd\n"
            "proxy_input_preset: quarterhd\n"
            "output_jpeg_quality: 80\n"
            "client_mediapipe_enabled: true\n"
            "old_proxy_enabled: false");
  struct stat info {};
  ASSERT_EQ(::stat(userFile().c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits: the file must be owner read/write only and,
  // below, its folder owner-only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(userFile().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RuntimeConfigSaveTest, EveryUserChoiceInItsFixedPlace) {
  RuntimeConfig config = editable();
  // Surrounding spaces are trimmed before writing, so the saved line holds the bare address.
  config.gatewayEmail = "  me@example.com ";
  config.cameraUniqueID = "usb-1";
  config.legacyCameraIndex = 2;
  // A negative proxy video ID is not refused and is written as -5.
  config.selectedProxyVideoID = -5;
  config.developerFPSProfilingEnabled = true;
  config.outputVideoPreset = OutputVideoPreset::fullHD;
  config.proxyInputPreset = OutputVideoPreset::halfHD;
  config.outputJPEGQuality = 100;
  config.clientMediaPipeEnabled = false;
  config.usesOldProxy = true;
  // Never saved: gateway, Google settings, demo settings other than the server itself.
  config.gatewayURL = "https://other.example.com";
  config.googleOAuth.clientType = "web";
  config.demoPaceASAP = false;
  EXPECT_EQ(save(config),
            "gateway_email: me@example.com\n"
            "camera_unique_id: usb-1\n"
            "proxy_video_id: -5\n"
            "developer_fps_profiling_enabled: true\n"
            "output_preset: fullhd\n"
            "proxy_input_preset: halfhd\n"
            "output_jpeg_quality: 100\n"
            "client_mediapipe_enabled: false\n"
            "old_proxy_enabled: true");

  RuntimeConfig indexOnly = editable();
  indexOnly.legacyCameraIndex = 3;
  // With only an index set, the save writes camera_id instead of camera_unique_id. Each save call
  // rewrites the whole file, so saving twice gives the same text.
  EXPECT_EQ(parseSettingsText(save(indexOnly)).at("camera_id"), "3");
  EXPECT_EQ(parseSettingsText(save(indexOnly)).count("camera_unique_id"), 0u);
}

// While a demo server is set, the proxy_video_id already in the file is kept (12 here) instead of
// the configuration's 99, and keys the saver does not know are dropped.
TEST_F(RuntimeConfigSaveTest, DemoServerKeepsTheProxyVideoOnFile) {
  RuntimeConfig config = editable();
  config.demoServerURL = "wss://render.example.com";
  config.selectedProxyVideoID = 99;

  writeFile(userFile(), "proxy_video_id: 12\nsome_note: dropped");
  std::string saved = save(config);
  EXPECT_EQ(parseSettingsText(saved).at("proxy_video_id"), "12");
  EXPECT_EQ(parseSettingsText(saved).count("some_note"), 0u);
  // Saving again keeps it still.
  EXPECT_EQ(parseSettingsText(save(config)).at("proxy_video_id"), "12");

  // A value that does not parse as an integer is not carried over, so no proxy_video_id line is
  // written at all.
  writeFile(userFile(), "proxy_video_id: twelve");
  EXPECT_EQ(parseSettingsText(save(config)).count("proxy_video_id"), 0u);

  // With no file there is nothing to carry over, so the line is again left out.
  std::filesystem::remove(userFile());
  EXPECT_EQ(parseSettingsText(save(config)).count("proxy_video_id"), 0u);

  // Once the demo server is cleared, the configuration's own ID (99) is written again.
  config.demoServerURL.reset();
  EXPECT_EQ(parseSettingsText(save(config)).at("proxy_video_id"), "99");
}

// saveUserSettings validates before it touches the file. A line break in a saved text would let a
// value add its own key line, so it is refused like a quality of 0.
TEST_F(RuntimeConfigSaveTest, InvalidConfigurationIsRefusedAndTheFileKept) {
  writeFile(userFile(), "gateway_email: before@example.com");
  const std::pair<std::function<void(RuntimeConfig&)>, RuntimeConfigError> cases[] = {
      {[](RuntimeConfig& c) { c.outputJPEGQuality = 0; },
       RuntimeConfigError::invalidOutputJPEGQuality(0)},
      {[](RuntimeConfig& c) { c.gatewayEmail = "a@b.c\nold_proxy_enabled: true"; },
       RuntimeConfigError::lineBreakInValue("gateway_email")},
      {[](RuntimeConfig& c) { c.cameraUniqueID = "cam\rproxy_video_id: 1"; },
       RuntimeConfigError::lineBreakInValue("camera_unique_id")},
  };
  for (const auto& [change, error] : cases) {
    SCOPED_TRACE(error.description());
    RuntimeConfig config = editable();
    change(config);
    const auto result = config.saveUserSettings();
    ASSERT_FALSE(result.ok());
    // A refused save reports the same RuntimeConfigError that validation gives, and its
    // description passes through unchanged.
    EXPECT_EQ(result.error().validationError(), error);
    EXPECT_EQ(result.error().description(), error.description());
    // The file written before the loop must survive every refused case.
    EXPECT_EQ(readWholeFile(userFile()), "gateway_email: before@example.com");
  }
}

TEST_F(RuntimeConfigSaveTest, SavedFileLoadsBackToTheSameChoices) {
  RuntimeConfig config = editable();
  config.gatewayEmail = "round@example.com";
  // A camera ID holding colons and spaces must read back unchanged.
  config.cameraUniqueID = "v4l2:/dev/video0: Logitech";
  config.selectedProxyVideoID = 7;
  config.developerFPSProfilingEnabled = true;
  config.outputVideoPreset = OutputVideoPreset::quarterHD;
  config.proxyInputPreset = OutputVideoPreset::fullHD;
  // 1 is the lowest quality allowed.
  config.outputJPEGQuality = 1;
  config.clientMediaPipeEnabled = false;
  config.usesOldProxy = true;
  save(config);

  auto loaded = RuntimeConfig::load("settings.txt", std::nullopt, LaunchOptions::parse({"x"}, {}),
                                    std::nullopt);
  ASSERT_TRUE(loaded.ok());
  // Compared with the validated form because loading normalises values the same way validation
  // does; equality ignores the origin, so a loaded config can equal one built in memory.
  const auto validated = config.validated();
  ASSERT_TRUE(validated.ok());
  EXPECT_EQ(loaded.value(), validated.value());

  RuntimeConfig indexed = editable();
  // Index 0 is valid and must reload as an index, with no unique ID made up for it.
  indexed.legacyCameraIndex = 0;
  save(indexed);
  loaded = RuntimeConfig::load("settings.txt", std::nullopt, LaunchOptions::parse({"x"}, {}),
                               std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().legacyCameraIndex, 0);
  EXPECT_EQ(loaded.value().cameraUniqueID, std::nullopt);
}

// One bad preset makes the whole load fail, and startup falls back to the built-in configuration
// with loadError set. Saving that fallback must leave the user's lines untouched until the user
// confirms settings.
TEST_F(RuntimeConfigSaveTest, FailedLoadNeverCostsTheUserTheirSettings) {
  const std::string userLines =
      "gateway_email: me@example.com\n"
      "camera_unique_id: usb-7\n"
      "proxy_video_id: 31\n"
      "output_preset: 8k\n"  // the one bad line
      "output_jpeg_quality: 90";
  writeFile(userFile(), userLines);
  UserDefaults defaults(std::nullopt);

  const StartupConfig startup = loadStartupConfig(LaunchOptions::parse({"x"}, {}), defaults);
  ASSERT_TRUE(startup.loadError);
  // The error names both the key and the refused value.
  EXPECT_EQ(*startup.loadError, RuntimeConfigError::invalidOutputPreset("output_preset", "8k"));
  EXPECT_EQ(startup.config, RuntimeConfig::standard());
  EXPECT_FALSE(startup.config.cameFromSuccessfulLoad());

  // The main window picks a camera and the engine an account on their copies, then save.
  RuntimeConfig fallback = startup.config;
  fallback.cameraUniqueID = "usb-1";
  fallback.gatewayEmail = "other@example.com";
  testing::ScopedLogCapture logs;
  const auto result = fallback.saveUserSettings();
  ASSERT_TRUE(result.ok());
  // The outcome is ok but reports keptUnloadedUserFile, so callers can tell a held-back save from
  // a write.
  EXPECT_EQ(result.value(), SettingsSaveOutcome::keptUnloadedUserFile);
  EXPECT_EQ(readWholeFile(userFile()), userLines);
  // Exactly one log line explains the skipped save.
  EXPECT_EQ(logs->count(
                "settings not saved: the user settings file did not load, so it is kept as it is"),
            1u);

  // Once the user confirms settings in the settings window, they are theirs to write.
  fallback.markEditedByUser();
  EXPECT_EQ(parseSettingsText(save(fallback)).at("camera_unique_id"), "usb-1");
}

TEST_F(RuntimeConfigSaveTest, UnreadableUserFileIsNeverReplaced) {
  // One Latin-1 byte makes the whole file unusable as UTF-8: it counts as empty for the load,
  // but it still holds the user's settings.
  const std::string userLines = "gateway_email: me@example.com\nnote: caf\xE9\nproxy_video_id: 31";
  writeFile(userFile(), userLines);
  UserDefaults defaults(std::nullopt);
  const StartupConfig startup = loadStartupConfig(LaunchOptions::parse({"x"}, {}), defaults);
  ASSERT_FALSE(startup.loadError);
  EXPECT_EQ(startup.config.origin(), RuntimeConfigOrigin::loadedWithUnreadableUserFile);
  // The load itself succeeded; only rewriting the file is held back.
  EXPECT_TRUE(startup.config.cameFromSuccessfulLoad());
  EXPECT_FALSE(startup.config.mayRewriteUserSettings());
  // The email is empty because the unreadable file counted as empty for the load.
  EXPECT_EQ(startup.config.gatewayEmail, "");

  RuntimeConfig chosen = startup.config;
  chosen.selectedProxyVideoID = 5;
  const auto result = chosen.saveUserSettings();
  ASSERT_TRUE(result.ok());
  // Even though the load succeeded, the origin blocks rewriting, so the user's bytes stay as they
  // are.
  EXPECT_EQ(result.value(), SettingsSaveOutcome::keptUnloadedUserFile);
  EXPECT_EQ(readWholeFile(userFile()), userLines);

  // A file that is simply missing is no reason to hold back.
  std::filesystem::remove(userFile());
  const StartupConfig fresh = loadStartupConfig(LaunchOptions::parse({"x"}, {}), defaults);
  // A missing file gives the plain loaded origin, so the next save writes a fresh file.
  EXPECT_EQ(fresh.config.origin(), RuntimeConfigOrigin::loaded);
  EXPECT_EQ(parseSettingsText(save(fresh.config)).at("gateway_email"), "");
}

TEST_F(RuntimeConfigSaveTest, SuccessfulLoadMayRewriteTheFile) {
  writeFile(userFile(), "gateway_email: me@example.com\nproxy_video_id: 31");
  UserDefaults defaults(std::nullopt);
  const StartupConfig startup = loadStartupConfig(LaunchOptions::parse({"x"}, {}), defaults);
  ASSERT_FALSE(startup.loadError);
  EXPECT_TRUE(startup.config.cameFromSuccessfulLoad());
  RuntimeConfig chosen = startup.config;
  chosen.selectedProxyVideoID = 32;
  const SettingsMap saved = parseSettingsText(save(chosen));
  EXPECT_EQ(saved.at("proxy_video_id"), "32");
  // A rewrite after a successful load keeps the loaded email alongside the changed proxy video ID.
  EXPECT_EQ(saved.at("gateway_email"), "me@example.com");
}

TEST_F(RuntimeConfigSaveTest, BytesFromTheCommandLineNeverMakeTheFileUnreadable) {
  // A terminal in a Latin-1 locale hands over "café" as "caf\xE9". Saved as it is, the file would
  // no longer be UTF-8 and the next start would read none of the user's settings.
  auto loaded = RuntimeConfig::load(
      "settings.txt", std::nullopt,
      LaunchOptions::parse({"x", "--gateway-email", "caf\xE9@example.com", "--camera", "usb-\xFF"},
                           {}),
      std::nullopt);
  ASSERT_TRUE(loaded.ok());
  RuntimeConfig chosen = loaded.value();
  chosen.outputVideoPreset = OutputVideoPreset::fullHD;
  save(chosen);

  auto reloaded = RuntimeConfig::load("settings.txt", std::nullopt, LaunchOptions::parse({"x"}, {}),
                                      std::nullopt);
  ASSERT_TRUE(reloaded.ok());
  // The reload reports the plain loaded origin, not the unreadable-file one, so the saved file
  // stayed valid UTF-8.
  EXPECT_EQ(reloaded.value().origin(), RuntimeConfigOrigin::loaded);
  // The invalid byte comes back as U+FFFD in both values, so only that character is lost and the
  // other settings survive.
  EXPECT_EQ(reloaded.value().gatewayEmail, "caf\uFFFD@example.com");
  EXPECT_EQ(reloaded.value().cameraUniqueID, "usb-\uFFFD");
  EXPECT_EQ(reloaded.value().outputVideoPreset, OutputVideoPreset::fullHD);
}

TEST_F(RuntimeConfigSaveTest, GivenTargetAndUnwritableFolder) {
  // Saving to a given target creates the missing folders a and b on the way.
  const auto nested = locations_.workingDirectory() / "a" / "b" / "settings.txt";
  const auto result = editable().saveUserSettings(nested);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), SettingsSaveOutcome::written);
  EXPECT_FALSE(readWholeFile(nested).empty());
  EXPECT_FALSE(std::filesystem::exists(userFile()));

  // A file where the folder should be: the platform's error, nothing written.
  writeFile(locations_.workingDirectory() / "blocker", "x");
  const auto blocked =
      editable().saveUserSettings(locations_.workingDirectory() / "blocker" / "settings.txt");
  ASSERT_FALSE(blocked.ok());
  // No validation error means the failure came from the file system, and its description is still
  // filled in.
  EXPECT_FALSE(blocked.error().validationError());
  EXPECT_FALSE(blocked.error().description().empty());
}

// With neither XDG_DATA_HOME nor HOME set, no settings location can be found, and saving reports
// noUserSettingsFile as a success instead of an error.
TEST_F(RuntimeConfigSaveTest, NoDataFolderMeansNothingToWrite) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = ::getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";
  ::unsetenv("HOME");
  const auto location = RuntimeConfig::userSettingsFileURL();
  const auto result = editable().saveUserSettings();
  // HOME is restored before any assertion, so an ASSERT that returns early cannot leave it unset
  // for later tests.
  if (!savedHome.empty()) {
    ::setenv("HOME", savedHome.c_str(), 1);
  }
  EXPECT_EQ(location, std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), SettingsSaveOutcome::noUserSettingsFile);
}

// The demo environment choice is stored in UserDefaults under demoServerEnvironment as its raw
// text and is read back only on an exact match; a different case or a non-string value gives no
// choice.
TEST(DemoEnvironmentDefaultsTest, SavedChoiceIsReadByExactRawValue) {
  UserDefaults defaults(std::nullopt);
  EXPECT_EQ(savedDemoEnvironment(defaults), std::nullopt);
  saveDemoEnvironment(defaults, DemoEnvironment::dev);
  EXPECT_EQ(defaults.stringValue("demoServerEnvironment"), "dev");
  EXPECT_EQ(savedDemoEnvironment(defaults), DemoEnvironment::dev);
  defaults.set("demoServerEnvironment", "Prod");
  EXPECT_EQ(savedDemoEnvironment(defaults), std::nullopt);
  defaults.set("demoServerEnvironment", 1);
  EXPECT_EQ(savedDemoEnvironment(defaults), std::nullopt);
}

}  // namespace
}  // namespace vorlane
