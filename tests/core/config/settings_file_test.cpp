#include "app/core/config/settings_file.h"

#include <gtest/gtest.h>

#include "tests/core/config/config_test_support.h"

namespace vorlane {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;

TEST(SettingsTextTest, SplitsAtEveryLineBreakAndTheFirstColon) {
  const std::string text =
      "gateway_email: a@b.c\r\n"
      "  Output_Preset :  1080P  \r"
      "camera_unique_id: usb:0:1\v"
      "proxy_video_id:7\f"
      "note without a colon\u0085"
      "client_mediapipe_enabled: no\u2028"
      "old_proxy_enabled: yes\u2029"
      "\n\n   \n"
      ": empty key\n"
      "developer_fps_profiling_enabled:";
  const SettingsMap expected = {
      {"gateway_email", "a@b.c"},
      {"output_preset", "1080P"},
      {"camera_unique_id", "usb:0:1"},
      {"proxy_video_id", "7"},
      {"client_mediapipe_enabled", "no"},
      {"old_proxy_enabled", "yes"},
      {"", "empty key"},
      {"developer_fps_profiling_enabled", ""},
  };
  EXPECT_EQ(parseSettingsText(text), expected);
}

TEST(SettingsTextTest, LaterLinesReplaceEarlierValues) {
  EXPECT_EQ(parseSettingsText("output_preset: hd\nOUTPUT_PRESET: fullhd\noutput_preset : 720p"),
            (SettingsMap{{"output_preset", "720p"}}));
  EXPECT_TRUE(parseSettingsText("only notes\nno colons here").empty());
  EXPECT_TRUE(parseSettingsText("").empty());
}

TEST(SettingsTextTest, ValuesHoldingALineBreakOfTheReaderAreFound) {
  const std::pair<std::string, bool> cases[] = {
      {"usb:0:1", false},
      {"", false},
      {"tab\tand\u00a0no-break space", false},
      {"a\nb", true},
      {"a\rb", true},
      {"a\vb", true},
      {"a\fb", true},
      {"a\u0085b", true},
      {"a\u2028b", true},
      {"a\u2029b", true},
      // Invalid UTF-8 is passed over; a break after it still counts, and a lone byte 0x85 (a
      // continuation byte, not U+0085) does not.
      {"\xff\n", true},
      {"a\x85"
       "b",
       false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(containsSettingsLineBreak(text), expected) << text;
  }
  for (const char32_t codePoint : {U'\t', U' ', U'\u00a0', U'\u2027', U'\u202a'}) {
    EXPECT_FALSE(isSettingsLineBreak(codePoint)) << static_cast<uint32_t>(codePoint);
  }
}

TEST(SettingsFileTest, UnreadableInvalidOrOversizedFilesAreEmpty) {
  TemporaryFolder folder;
  EXPECT_TRUE(readSettingsFile(folder / "missing.txt").empty());
  EXPECT_TRUE(readSettingsFile(folder.path()).empty());

  writeFile(folder / "latin1.txt", "gateway_email: caf\xE9@example.com\n");
  EXPECT_TRUE(readSettingsFile(folder / "latin1.txt").empty());

  std::string large = "gateway_email: a@b.c\n";
  large.resize(kSettingsFileSizeLimit + 1, '#');
  writeFile(folder / "large.txt", large);
  EXPECT_TRUE(readSettingsFile(folder / "large.txt").empty());

  EXPECT_FALSE(readSettingsFileContents(folder / "missing.txt").existsButUnreadable);
  EXPECT_TRUE(readSettingsFileContents(folder / "latin1.txt").existsButUnreadable);
  EXPECT_TRUE(readSettingsFileContents(folder / "large.txt").existsButUnreadable);
  writeFile(folder / "notes.txt", "only notes");
  EXPECT_FALSE(readSettingsFileContents(folder / "notes.txt").existsButUnreadable);

  writeFile(folder / "ok.txt", "gateway_email: caf\xC3\xA9@example.com");
  EXPECT_EQ(readSettingsFile(folder / "ok.txt"),
            (SettingsMap{{"gateway_email", "caf\xC3\xA9@example.com"}}));
}

TEST(SettingsWordsTest, IntegersBooleansAndPresets) {
  const std::pair<std::string, std::optional<int64_t>> integers[] = {
      {"0", 0},
      {"+7", 7},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : integers) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseSettingsInteger(text), expected);
  }

  for (const std::string word : {"1", "true", "YES", " on ", "Y", "True"}) {
    EXPECT_TRUE(parseBool(word)) << word;
  }
  for (const std::string word : {"0", "false", "no", "off", "n", "2", "enabled", ""}) {
    EXPECT_FALSE(parseBool(word)) << word;
  }

  using P = OutputVideoPreset;
  const std::pair<std::string, std::optional<P>> presets[] = {
      {"fullhd", P::fullHD},
      {"FHD", P::fullHD},
      {"1080P", P::fullHD},
      {"1920x1080", P::fullHD},
      {" hd ", P::hd},
      {"720p", P::hd},
      {"1280X720", P::hd},
      {"halfhd", P::halfHD},
      {"Half_HD", P::halfHD},
      {"960x540", P::halfHD},
      {"quarterhd", P::quarterHD},
      {"quarter_hd", P::quarterHD},
      {"640x360", P::quarterHD},
      {"4k", std::nullopt},
      {"half-hd", std::nullopt},
      {"1920*1080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : presets) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsePreset(text), expected);
  }
}

TEST(ApplySettingsTest, EveryKeyReachesItsField) {
  RuntimeConfig config;
  const auto status = applySettings({{"gateway_email", "me@example.com"},
                                     {"camera_unique_id", "usb-1"},
                                     {"proxy_video_id", "+42"},
                                     {"developer_fps_profiling_enabled", "on"},
                                     {"output_preset", "1080p"},
                                     {"proxy_input_preset", "960x540"},
                                     {"output_jpeg_quality", "65"},
                                     {"client_mediapipe_enabled", "off"},
                                     {"old_proxy_enabled", "y"},
                                     {"gateway_url", "https://ignored.example.com"},
                                     {"demo_server", "wss://ignored.example.com"}},
                                    config);
  ASSERT_TRUE(status.ok());
  RuntimeConfig expected;
  expected.gatewayEmail = "me@example.com";
  expected.cameraUniqueID = "usb-1";
  expected.selectedProxyVideoID = 42;
  expected.developerFPSProfilingEnabled = true;
  expected.outputVideoPreset = OutputVideoPreset::fullHD;
  expected.proxyInputPreset = OutputVideoPreset::halfHD;
  expected.outputJPEGQuality = 65;
  expected.clientMediaPipeEnabled = false;
  expected.usesOldProxy = true;
  EXPECT_EQ(config, expected);
}

TEST(ApplySettingsTest, EmptyValuesChangeNothingAndOtherWordsMeanFalse) {
  RuntimeConfig config;
  config.gatewayEmail = "kept@example.com";
  config.cameraUniqueID = "kept-camera";
  const auto status = applySettings({{"gateway_email", ""},
                                     {"camera_unique_id", ""},
                                     {"output_preset", ""},
                                     {"output_jpeg_quality", ""},
                                     {"client_mediapipe_enabled", "enabled"}},
                                    config);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(config.gatewayEmail, "kept@example.com");
  EXPECT_EQ(config.cameraUniqueID, "kept-camera");
  EXPECT_EQ(config.outputVideoPreset, OutputVideoPreset::hd);
  EXPECT_EQ(config.outputJPEGQuality, 80);
  EXPECT_FALSE(config.clientMediaPipeEnabled);
}

TEST(ApplySettingsTest, CameraUniqueIdentifierBeatsTheIndex) {
  RuntimeConfig indexOnly;
  indexOnly.cameraUniqueID = "from-earlier-file";
  ASSERT_TRUE(applySettings({{"camera_unique_id", ""}, {"camera_id", "2"}}, indexOnly).ok());
  EXPECT_EQ(indexOnly.legacyCameraIndex, 2);
  EXPECT_EQ(indexOnly.cameraUniqueID, std::nullopt);

  RuntimeConfig both;
  both.legacyCameraIndex = 5;
  ASSERT_TRUE(applySettings({{"camera_unique_id", "usb-2"}, {"camera_id", "2"}}, both).ok());
  EXPECT_EQ(both.cameraUniqueID, "usb-2");
  EXPECT_EQ(both.legacyCameraIndex, std::nullopt);

  // A bad index is not even read when the unique identifier is there.
  RuntimeConfig ignoredIndex;
  EXPECT_TRUE(
      applySettings({{"camera_unique_id", "usb-2"}, {"camera_id", "x"}}, ignoredIndex).ok());
}

TEST(ApplySettingsTest, FirstBadValueInKeyOrderFails) {
  const std::pair<SettingsMap, RuntimeConfigError> cases[] = {
      {{{"camera_id", "front"}}, RuntimeConfigError::invalidInteger("camera_id")},
      {{{"proxy_video_id", "12a"}}, RuntimeConfigError::invalidInteger("proxy_video_id")},
      {{{"output_preset", "4K"}}, RuntimeConfigError::invalidOutputPreset("output_preset", "4K")},
      {{{"proxy_input_preset", " Huge "}},
       RuntimeConfigError::invalidOutputPreset("proxy_input_preset", "Huge")},
      {{{"output_jpeg_quality", "high"}},
       RuntimeConfigError::invalidInteger("output_jpeg_quality")},
      // Key order, not alphabetical order, decides.
      {{{"output_jpeg_quality", "x"}, {"camera_id", "y"}, {"output_preset", "z"}},
       RuntimeConfigError::invalidInteger("camera_id")},
      {{{"output_jpeg_quality", "x"}, {"proxy_input_preset", "z"}},
       RuntimeConfigError::invalidOutputPreset("proxy_input_preset", "z")},
  };
  for (const auto& [settings, error] : cases) {
    SCOPED_TRACE(error.description());
    RuntimeConfig config;
    const auto status = applySettings(settings, config);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), error);
  }
}

TEST(SettingsCandidatesTest, GivenNameWorkingDirectoryAndProgramFolder) {
  testing::IsolatedLocations locations;
  const auto work = std::filesystem::current_path();
  const auto candidates =
      settingsFileCandidates("  custom.txt \n", std::string("/opt/vl/bin/vorlane"));
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates.front(), std::filesystem::path("custom.txt"));
  EXPECT_EQ(candidates[candidates.size() - 2], work / "settings.txt");
  EXPECT_EQ(candidates.back(), std::filesystem::path("/opt/vl/bin/settings.txt"));

  // Blank names are left out; a program started from the working directory adds nothing new.
  const auto deduplicated = settingsFileCandidates(" ", (work / "vorlane").string());
  ASSERT_FALSE(deduplicated.empty());
  EXPECT_EQ(deduplicated.back(), work / "settings.txt");
  for (size_t i = 0; i + 1 < deduplicated.size(); ++i) {
    EXPECT_NE(deduplicated[i], work / "settings.txt");
  }
  const auto bare = settingsFileCandidates("settings.txt", std::string("vorlane"));
  EXPECT_EQ(bare.front(), std::filesystem::path("settings.txt"));
  EXPECT_EQ(bare.back(), work / "settings.txt");
}

TEST(SettingsCandidatesTest, FirstNonEmptyCandidateWins) {
  TemporaryFolder folder;
  writeFile(folder / "notes.txt", "no keys in here\njust notes");
  writeFile(folder / "second.txt", "gateway_email: second@example.com");
  writeFile(folder / "third.txt", "gateway_email: third@example.com");
  const auto found = firstSettingsFile(
      {folder / "missing.txt", folder / "notes.txt", folder / "second.txt", folder / "third.txt"});
  EXPECT_EQ(found.path, folder / "second.txt");
  EXPECT_EQ(found.settings, (SettingsMap{{"gateway_email", "second@example.com"}}));

  const auto none = firstSettingsFile({folder / "missing.txt", folder / "notes.txt"});
  EXPECT_EQ(none.path, std::nullopt);
  EXPECT_TRUE(none.settings.empty());
}

}  // namespace
}  // namespace vorlane
