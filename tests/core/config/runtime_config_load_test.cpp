/*
 * Tests RuntimeConfig::load, which starts from the built-in values, applies the first usable
 * settings file among its candidates, then the user settings file, then the launch options and a
 * saved demo environment, and validates the result last. Each test runs inside IsolatedLocations,
 * so relative names resolve in a temporary working directory and the user file lives under a
 * temporary XDG_DATA_HOME. The fixture's load helper prepends a program path inside that working
 * directory and names settings.txt as the first candidate. loadOK and loadError record a failure
 * and return a default so the test can go on. loadedSettingsPaths is static state listing the
 * files applied by the last successful load.
 */
#include <gtest/gtest.h>

#include "app/core/config/runtime_config.h"
#include "app/core/config/settings_file.h"
#include "tests/core/config/config_test_support.h"

namespace vorlane {
namespace {

using testing::IsolatedLocations;
using testing::writeFile;

// Sixty-four hex digits, the form --demo-server-pin takes; later cases drop its first character or
// replace its first two.
const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class RuntimeConfigLoadTest : public ::testing::Test {
 protected:
  Result<RuntimeConfig, RuntimeConfigError> load(
      std::vector<std::string> arguments, EnvironmentVariables environment = {},
      std::optional<DemoEnvironment> saved = std::nullopt) {
    // The program path sits in work/bin, so the candidate beside the program is inside the
    // temporary tree; that folder exists only when a test writes into it.
    arguments.insert(arguments.begin(),
                     (locations_.workingDirectory() / "bin" / "vorlane").string());
    return RuntimeConfig::load("settings.txt", std::nullopt,
                               LaunchOptions::parse(arguments, environment), saved);
  }

  RuntimeConfig loadOK(std::vector<std::string> arguments, EnvironmentVariables environment = {},
                       std::optional<DemoEnvironment> saved = std::nullopt) {
    auto result = load(std::move(arguments), std::move(environment), saved);
    // The description is built only for a failed result, since error() is read only then.
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    // A default config after a recorded failure lets the remaining expectations run.
    return result.ok() ? std::move(result).value() : RuntimeConfig();
  }

  RuntimeConfigError loadError(std::vector<std::string> arguments,
                               EnvironmentVariables environment = {}) {
    auto result = load(std::move(arguments), std::move(environment));
    EXPECT_FALSE(result.ok());
    return result.ok() ? RuntimeConfigError() : result.error();
  }

  std::filesystem::path workingSettings() const {
    return locations_.workingDirectory() / "settings.txt";
  }

  // gtest builds a new fixture for every test, so each one starts with empty folders and its own
  // working directory.
  IsolatedLocations locations_;
};

TEST_F(RuntimeConfigLoadTest, WithoutFilesOrOptionsGivesTheBuiltInValues) {
  const RuntimeConfig config = loadOK({});
  EXPECT_EQ(config, RuntimeConfig::standard());
  // Even when nothing is read, the origin is loaded and no settings paths are recorded.
  EXPECT_EQ(config.origin(), RuntimeConfigOrigin::loaded);
  EXPECT_TRUE(config.cameFromSuccessfulLoad());
  EXPECT_TRUE(RuntimeConfig::loadedSettingsPaths().empty());
}

TEST_F(RuntimeConfigLoadTest, UserFileOverridesTheFirstFileAndOptionsOverrideBoth) {
  // The first file's last line has no trailing newline and is still read.
  writeFile(workingSettings(),
            "gateway_email: first@example.com\noutput_preset: 1080p\nproxy_video_id: 1\n"
            "old_proxy_enabled: true");
  writeFile(locations_.userSettingsFile(), "gateway_email: user@example.com\nproxy_video_id: 2\n");
  // Trace: the user file replaces email and proxy id; the output preset and the old proxy flag
  // survive from the first file because the user file leaves them out.
  const RuntimeConfig files = loadOK({});
  EXPECT_EQ(files.gatewayEmail, "user@example.com");
  EXPECT_EQ(files.outputVideoPreset, OutputVideoPreset::fullHD);
  EXPECT_EQ(files.selectedProxyVideoID, 2);
  EXPECT_TRUE(files.usesOldProxy);
  // The given name is the first candidate, as a path relative to the working directory.
  const std::vector<std::filesystem::path> applied = {"settings.txt",
                                                      locations_.userSettingsFile()};
  EXPECT_EQ(RuntimeConfig::loadedSettingsPaths(), applied);

  // Option values are trimmed, and the gateway URL keeps only scheme and host: the outer spaces
  // and the /ws path are dropped.
  const RuntimeConfig options = loadOK({"--gateway-email", "  cli@example.com ", "--proxy-video-id",
                                        "3", "--gateway-url", " https://cli.example.com/ws "});
  EXPECT_EQ(options.gatewayEmail, "cli@example.com");
  EXPECT_EQ(options.selectedProxyVideoID, 3);
  EXPECT_EQ(options.gatewayURL, "https://cli.example.com");
  // Options that are not given leave the file values in place.
  EXPECT_EQ(options.outputVideoPreset, OutputVideoPreset::fullHD);
}

TEST_F(RuntimeConfigLoadTest, ColonlessFileCountsAsEmptyAndTheNextCandidateIsUsed) {
  // No line of notes.txt has a colon, so it counts as empty and the search moves on to
  // settings.txt in the working directory.
  writeFile(locations_.workingDirectory() / "notes.txt", "just a note\nanother note");
  // Key and value match without regard to case, and spaces around the colon are allowed.
  writeFile(workingSettings(), "Output_Preset : 1080P");
  auto result =
      RuntimeConfig::load("notes.txt", std::nullopt, LaunchOptions::parse({"x"}, {}), std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().outputVideoPreset, OutputVideoPreset::fullHD);
  // Only the file actually applied is listed, here with its full path.
  EXPECT_EQ(RuntimeConfig::loadedSettingsPaths(),
            std::vector<std::filesystem::path>{workingSettings()});
}

TEST_F(RuntimeConfigLoadTest, SettingsFileBesideTheProgramIsFound) {
  // bin is the folder of the program path that load() prepends.
  writeFile(locations_.workingDirectory() / "bin" / "settings.txt", "output_jpeg_quality: 55");
  EXPECT_EQ(loadOK({}).outputJPEGQuality, 55);
}

TEST_F(RuntimeConfigLoadTest, GivenUserSettingsLocationReplacesTheStandardOne) {
  writeFile(locations_.userSettingsFile(), "gateway_email: standard@example.com");
  const auto other = locations_.workingDirectory() / "elsewhere" / "mine.txt";
  writeFile(other, "gateway_email: given@example.com");
  auto result =
      RuntimeConfig::load("settings.txt", other, LaunchOptions::parse({"x"}, {}), std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().gatewayEmail, "given@example.com");
  // The reported user settings location stays the standard one under XDG_DATA_HOME even when
  // another file was read.
  EXPECT_EQ(RuntimeConfig::userSettingsFileURL(), locations_.userSettingsFile());
}

TEST_F(RuntimeConfigLoadTest, FailuresComeInOrderAndKeepTheLastLoadedPaths) {
  writeFile(workingSettings(), "gateway_email: ok@example.com");
  loadOK({});
  const std::vector<std::filesystem::path> before = RuntimeConfig::loadedSettingsPaths();

  // The first file's bad key comes before the user's file and before options.
  writeFile(workingSettings(), "camera_id: front");
  writeFile(locations_.userSettingsFile(), "output_preset: 8k");
  // camera_id must be an integer; this error wins over the user file's bad preset and the bad pace
  // option.
  EXPECT_EQ(loadError({"--demo-pace", "later"}), RuntimeConfigError::invalidInteger("camera_id"));
  writeFile(workingSettings(), "gateway_email: ok@example.com");
  EXPECT_EQ(loadError({"--demo-pace", "later"}),
            RuntimeConfigError::invalidOutputPreset("output_preset", "8k"));
  // A quality of 0 parses, so loading gets past both files and fails on the pace word.
  writeFile(locations_.userSettingsFile(), "output_jpeg_quality: 0");
  EXPECT_EQ(loadError({"--demo-pace", "later"}), RuntimeConfigError::invalidDemoPace("later"));
  // Validation comes last.
  EXPECT_EQ(loadError({}), RuntimeConfigError::invalidOutputJPEGQuality(0));
  // None of the failed loads changed the recorded paths.
  EXPECT_EQ(RuntimeConfig::loadedSettingsPaths(), before);
}

TEST_F(RuntimeConfigLoadTest, CameraOption) {
  // A value that is all digits after trimming becomes a legacy index and leaves the unique ID
  // empty.
  const RuntimeConfig index = loadOK({"--camera", " 1 "});
  EXPECT_EQ(index.legacyCameraIndex, 1);
  EXPECT_EQ(index.cameraUniqueID, std::nullopt);

  writeFile(locations_.userSettingsFile(), "camera_id: 4");
  // Any other text is a unique ID, and it clears the index that the user file's camera_id would
  // give.
  const RuntimeConfig unique = loadOK({"--camera", "0x46d:usb-1"});
  EXPECT_EQ(unique.cameraUniqueID, "0x46d:usb-1");
  EXPECT_EQ(unique.legacyCameraIndex, std::nullopt);

  // A negative number is rejected rather than taken as an ID.
  EXPECT_EQ(loadError({"--camera", "-1"}), RuntimeConfigError::invalidCamera(-1));
}

TEST_F(RuntimeConfigLoadTest, GoogleClientOptions) {
  const RuntimeConfig config = loadOK(
      {"--google-client-id", " 42-abc.apps.googleusercontent.com ", "--google-client-type", "web"});
  // The redirect URI is built from the ID: the part before .apps.googleusercontent.com follows
  // com.googleusercontent.apps. and is followed by :/oauth2redirect.
  EXPECT_EQ(config.googleOAuth.clientID, "42-abc.apps.googleusercontent.com");
  EXPECT_EQ(config.googleOAuth.redirectURI, "com.googleusercontent.apps.42-abc:/oauth2redirect");
  EXPECT_EQ(config.googleOAuth.clientType, "web");
  EXPECT_TRUE(config.googleOAuth.enabled);

  // Errors quote the trimmed ID; the suffix is required, must follow a non-empty part and is
  // matched case-sensitively.
  EXPECT_EQ(loadError({"--google-client-id", " abc.example.com "}),
            RuntimeConfigError::invalidGoogleClientID("abc.example.com"));
  EXPECT_EQ(loadError({"--google-client-id", ".apps.googleusercontent.com"}),
            RuntimeConfigError::invalidGoogleClientID(".apps.googleusercontent.com"));
  EXPECT_EQ(loadError({"--google-client-id", "42-abc.APPS.googleusercontent.com"}),
            RuntimeConfigError::invalidGoogleClientID("42-abc.APPS.googleusercontent.com"));
}

TEST_F(RuntimeConfigLoadTest, DemoServerAndItsOptions) {
  // Words match without regard to case; JPEG turns off H.264 upload, 960x540 maps to the halfHD
  // preset and Deadline turns off ASAP pacing.
  const RuntimeConfig config = loadOK(
      {"--demo-server", " wss://render.example.com ", "--demo-pro-mode", "QUALITY",
       "--demo-autostart", "Loop", "--demo-upload", "JPEG", "--demo-upload-kbps", "20000",
       "--demo-pro-resolution", "960x540", "--demo-pace", "Deadline", "--demo-server-pin", kPin});
  EXPECT_EQ(config.demoServerURL, "wss://render.example.com");
  EXPECT_EQ(config.demoProMode, DemoProMode::quality);
  EXPECT_EQ(config.demoAutostart, DemoAutostart::loop);
  EXPECT_FALSE(config.demoUploadH264);
  EXPECT_EQ(config.demoUploadKbps, 20000);
  EXPECT_EQ(config.demoProResolution, OutputVideoPreset::halfHD);
  EXPECT_FALSE(config.demoPaceASAP);
  ASSERT_TRUE(config.demoServerPin);
  // Checks one byte to show the hex text was parsed into bytes.
  EXPECT_EQ((*config.demoServerPin)[1], 0x11);
  // A plain --demo-server creates no targets and no environment choice.
  EXPECT_TRUE(config.demoServerTargets.empty());
  EXPECT_EQ(config.demoEnvironment, std::nullopt);

  EXPECT_EQ(
      loadOK({"--demo-server", "wss://r.example.com", "--demo-upload", "h264"}).demoUploadH264,
      true);
  // 200 kbps is in range, and the option order does not matter.
  EXPECT_EQ(loadOK({"--demo-upload-kbps", "200", "--demo-server", "wss://r"}).demoUploadKbps, 200);
}

TEST_F(RuntimeConfigLoadTest, UploadAndPinOptionsNeedADemoServer) {
  // With no demo server these options are dropped without being validated, and H.264 upload stays
  // on by default.
  const RuntimeConfig ignored =
      loadOK({"--demo-upload-kbps", "100", "--demo-upload", "png", "--demo-pro-resolution", "4k",
              "--demo-server-pin", "nonsense"});
  EXPECT_EQ(ignored.demoUploadKbps, std::nullopt);
  EXPECT_TRUE(ignored.demoUploadH264);
  EXPECT_EQ(ignored.demoProResolution, std::nullopt);
  EXPECT_EQ(ignored.demoServerPin, std::nullopt);

  const std::vector<std::string> server = {"--demo-server", "wss://render.example.com"};
  // 100 and 20001 lie outside the kbps range that accepts 200 and 20000; png is refused in any
  // case and is reported before a bad kbps; pin errors carry no value.
  const std::pair<std::vector<std::string>, RuntimeConfigError> cases[] = {
      {{"--demo-upload-kbps", "100"}, RuntimeConfigError::invalidDemoUpload("100")},
      {{"--demo-upload-kbps", "20001"}, RuntimeConfigError::invalidDemoUpload("20001")},
      {{"--demo-upload-kbps", "fast"}, RuntimeConfigError::invalidDemoUpload("fast")},
      {{"--demo-upload", " PNG "}, RuntimeConfigError::invalidDemoUpload("PNG")},
      {{"--demo-pro-resolution", "4K"}, RuntimeConfigError::invalidDemoUpload("4K")},
      {{"--demo-upload", "png", "--demo-upload-kbps", "1"},
       RuntimeConfigError::invalidDemoUpload("png")},
      {{"--demo-server-pin", kPin.substr(1)}, RuntimeConfigError::invalidDemoServerPin()},
      {{"--demo-server-pin", "zz" + kPin.substr(2)}, RuntimeConfigError::invalidDemoServerPin()},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(error.description());
    // Each case is appended to the server option, since these checks only run when a demo server
    // is set.
    std::vector<std::string> arguments = server;
    arguments.insert(arguments.end(), options.begin(), options.end());
    EXPECT_EQ(loadError(arguments), error);
  }
}

TEST_F(RuntimeConfigLoadTest, PinWithColonsIsAccepted) {
  std::string colons;
  // Rewrites kPin as two-digit groups joined by colons; the result must parse to the same pin as
  // the plain form.
  for (size_t i = 0; i < kPin.size(); i += 2) {
    colons += (i == 0 ? "" : ":") + kPin.substr(i, 2);
  }
  const RuntimeConfig config =
      loadOK({"--demo-server", "wss://render.example.com", "--demo-server-pin", colons});
  EXPECT_EQ(config.demoServerPin, parseCertificatePin(kPin));
}

TEST_F(RuntimeConfigLoadTest, WordOptionsQuoteTheTrimmedValueAsWritten) {
  // Each error quotes the value trimmed, with its case kept.
  const std::pair<std::vector<std::string>, RuntimeConfigError> cases[] = {
      {{"--demo-pro-mode", "  Fast "}, RuntimeConfigError::invalidDemoProMode("Fast")},
      {{"--demo-autostart", "Camera"}, RuntimeConfigError::invalidDemoAutostart("Camera")},
      {{"--demo-pace", "Slow"}, RuntimeConfigError::invalidDemoPace("Slow")},
  };
  for (const auto& [arguments, error] : cases) {
    SCOPED_TRACE(error.description());
    EXPECT_EQ(loadError(arguments), error);
  }
  // Empty values count as absent.
  const RuntimeConfig empty = loadOK({"--demo-pro-mode", "  ", "--demo-pace", "", "--camera", ""});
  EXPECT_EQ(empty, RuntimeConfig::standard());
}

TEST_F(RuntimeConfigLoadTest, DemoTargetsAndEnvironmentChoice) {
  const std::vector<std::string> both = {"--demo-server-prod", "wss://prod.example.com",
                                         "--demo-server-dev", "wss://dev.example.com"};
  const std::vector<DemoServerTarget> bothTargets = {
      {DemoEnvironment::prod, "wss://prod.example.com"},
      {DemoEnvironment::dev, "wss://dev.example.com"}};
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<DemoEnvironment> saved;
    std::string url;
    DemoEnvironment environment;
  };
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = both;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  // The cases show the precedence: a --demo-env word, trimmed and matched without regard to case,
  // beats the saved choice, which beats the prod default; a saved choice naming a missing target
  // yields the one that exists; a chosen target beats --demo-server.
  const Case cases[] = {
      {"no choice: prod", both, std::nullopt, "wss://prod.example.com", DemoEnvironment::prod},
      {"saved dev", both, DemoEnvironment::dev, "wss://dev.example.com", DemoEnvironment::dev},
      {"option beats saved", with({"--demo-env", " DEV "}), DemoEnvironment::prod,
       "wss://dev.example.com", DemoEnvironment::dev},
      {"only dev with saved prod",
       {"--demo-server-dev", "wss://dev.example.com"},
       DemoEnvironment::prod,
       "wss://dev.example.com",
       DemoEnvironment::dev},
      {"target beats --demo-server",
       with({"--demo-server", "wss://plain.example.com", "--demo-env", "prod"}), std::nullopt,
       "wss://prod.example.com", DemoEnvironment::prod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeConfig config = loadOK(c.arguments, {}, c.saved);
    EXPECT_EQ(config.demoServerURL, c.url);
    EXPECT_EQ(config.demoEnvironment, c.environment);
  }
  // Both targets stay in the config, not only the chosen one.
  EXPECT_EQ(loadOK(both).demoServerTargets, bothTargets);

  // With targets present, a bad word fails and the error quotes it trimmed.
  EXPECT_EQ(loadError(with({"--demo-env", " Stage "})),
            RuntimeConfigError::invalidDemoEnvironment("Stage"));
  // Without targets the environment word is not looked at.
  const RuntimeConfig noTargets = loadOK({"--demo-env", "stage"});
  EXPECT_EQ(noTargets.demoEnvironment, std::nullopt);
  EXPECT_EQ(noTargets.demoServerURL, std::nullopt);
  // An unusable target fails validation even when the other one is in use.
  EXPECT_EQ(loadError({"--demo-server-prod", "wss://prod.example.com", "--demo-server-dev",
                       "ws://dev.example.com"}),
            RuntimeConfigError::insecureDemoServerURL());
}

TEST_F(RuntimeConfigLoadTest, EnvironmentSuppliesMissingDemoOptions) {
  const EnvironmentVariables environment = {{"VORLANE_DEMO_SERVER", "wss://env.example.com"},
                                            {"VORLANE_DEMO_PACE", "deadline"},
                                            {"VORLANE_DEMO_UPLOAD_KBPS", "800"}};
  // Each variable stands in for its missing option and goes through the same parsing and
  // validation.
  const RuntimeConfig fromEnvironment = loadOK({}, environment);
  EXPECT_EQ(fromEnvironment.demoServerURL, "wss://env.example.com");
  EXPECT_FALSE(fromEnvironment.demoPaceASAP);
  EXPECT_EQ(fromEnvironment.demoUploadKbps, 800);

  const RuntimeConfig commandLine = loadOK({"--demo-server", "wss://cli.example.com"}, environment);
  EXPECT_EQ(commandLine.demoServerURL, "wss://cli.example.com");

  // An empty option hides the variable and counts as absent: no demo server at all.
  const RuntimeConfig hidden = loadOK({"--demo-server", ""}, environment);
  EXPECT_EQ(hidden.demoServerURL, std::nullopt);
  // With no server left, the kbps from the environment is dropped too.
  EXPECT_EQ(hidden.demoUploadKbps, std::nullopt);

  EXPECT_EQ(loadError({}, {{"VORLANE_DEMO_SERVER", "ws://remote.example.com"}}),
            RuntimeConfigError::insecureDemoServerURL());
}

TEST_F(RuntimeConfigLoadTest, GatewayOptionIsValidated) {
  // Plain http is refused for a remote gateway and the error names the option; the loopback
  // address may use http, keeping its port and losing its path.
  EXPECT_EQ(loadError({"--gateway-url", "http://gw.example.com"}),
            RuntimeConfigError::insecureURL("--gateway-url"));
  EXPECT_EQ(loadOK({"--gateway-url", "http://127.0.0.1:8080/health"}).gatewayURL,
            "http://127.0.0.1:8080");
  // U+2028 counts as a line break, and the error names the settings key rather than the option.
  EXPECT_EQ(loadError({"--gateway-email", "a@b.c\u2028camera_id: 1"}),
            RuntimeConfigError::lineBreakInValue("gateway_email"));
}

}  // namespace
}  // namespace vorlane
