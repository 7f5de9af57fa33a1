/*
 * Checks RuntimeConfig's rules that need no file: how enums map to and from their raw text, what
 * the built-in configuration holds, which fields equality compares, how capture presets, upload
 * bit rates, cameras and demo targets are chosen, and what validation refuses and in which order.
 * Most tests are table driven. Each row applies a lambda to a fresh default RuntimeConfig, and
 * SCOPED_TRACE names the row, so a failure points straight to its case.
 */
#include "app/core/config/runtime_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/core/config/built_in_addresses.h"
#include "app/core/config/url_rules.h"
#include "platform/base/strings.h"

namespace vorlane {
namespace {

using Kind = RuntimeConfigError::Kind;

// Rows follow the order of kAllOutputVideoPresets, so index i also checks that the array runs from
// fullHD down to quarterHD.
TEST(OutputVideoPresetTest, RawValuesSizesAndBitRates) {
  struct Row {
    OutputVideoPreset preset;
    std::string raw;
    FrameSize size;
    int64_t kbps;
  };
  const Row rows[] = {
      {OutputVideoPreset::fullHD, "fullhd", {1920, 1080}, 4000},
      {OutputVideoPreset::hd, "hd", {1280, 720}, 2500},
      {OutputVideoPreset::halfHD, "halfhd", {960, 540}, 1500},
      {OutputVideoPreset::quarterHD, "quarterhd", {640, 360}, 1000},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(kAllOutputVideoPresets[i], row.preset);
    EXPECT_EQ(rawValue(row.preset), row.raw);
    EXPECT_EQ(outputVideoPresetFromRawValue(row.raw), row.preset);
    EXPECT_EQ(frameSize(row.preset), row.size);
    EXPECT_EQ(uploadKbps(row.preset), row.kbps);
  }
  // Parsing is exact: another case, an alias such as 720p, or a leading space gives no preset.
  EXPECT_EQ(outputVideoPresetFromRawValue("HD"), std::nullopt);
  EXPECT_EQ(outputVideoPresetFromRawValue("720p"), std::nullopt);
  EXPECT_EQ(outputVideoPresetFromRawValue(" hd"), std::nullopt);
}

// Demo enum parsing is case-sensitive and knows only the listed spellings; unknown names such as
// staging give nothing.
TEST(DemoEnumerationsTest, ExactRawValuesOnly) {
  EXPECT_EQ(demoEnvironmentFromRawValue("prod"), DemoEnvironment::prod);
  EXPECT_EQ(demoEnvironmentFromRawValue("dev"), DemoEnvironment::dev);
  EXPECT_EQ(demoEnvironmentFromRawValue("Dev"), std::nullopt);
  EXPECT_EQ(demoEnvironmentFromRawValue("staging"), std::nullopt);
  EXPECT_EQ(demoProModeFromRawValue("quality"), DemoProMode::quality);
  EXPECT_EQ(demoProModeFromRawValue("QUALITY"), std::nullopt);
  EXPECT_EQ(demoAutostartFromRawValue("loop"), DemoAutostart::loop);
  EXPECT_EQ(rawValue(DemoEnvironment::dev), "dev");
  EXPECT_EQ(rawValue(DemoProMode::classic), "classic");
  EXPECT_EQ(rawValue(DemoAutostart::pro), "pro");
}

TEST(RuntimeConfigErrorTest, EveryCaseHasItsText) {
  // Ranges in the texts are written with a single ellipsis character, and argument names appear
  // exactly as passed to the factory.
  const std::pair<RuntimeConfigError, std::string> cases[] = {
      {RuntimeConfigError::invalidInteger("camera_id"),
       "Config value 'camera_id' must be an integer"},
      {RuntimeConfigError::invalidURL("--gateway-url"),
       "Config value '--gateway-url' must be a valid http(s) URL"},
      {RuntimeConfigError::insecureURL("--gateway-url"),
       "Config value '--gateway-url' must use https:// for remote hosts; plaintext http:// is "
       "only allowed for localhost"},
      {RuntimeConfigError::invalidCamera(-1), "Config value 'camera_id' must be >= 0, got -1"},
      {RuntimeConfigError::invalidOutputJPEGQuality(101),
       "output_jpeg_quality must be 1\u2026100, got 101"},
      {RuntimeConfigError::invalidOutputPreset("output_preset", "4k"),
       "output_preset must be fullhd, hd, halfhd, or quarterhd; got '4k'"},
      {RuntimeConfigError::invalidGoogleClientID("abc"),
       "--google-client-id must end in .apps.googleusercontent.com; got 'abc'"},
      {RuntimeConfigError::invalidDemoProMode("Fast"),
       "--demo-pro-mode must be classic or quality; got 'Fast'"},
      {RuntimeConfigError::invalidDemoAutostart("x"),
       "--demo-autostart must be pro or loop; got 'x'"},
      {RuntimeConfigError::invalidDemoUpload("100"),
       "--demo-upload must be jpeg or h264, --demo-upload-kbps 200\u202620000, "
       "--demo-pro-resolution 640x360, 960x540, 1280x720 or 1920x1080; got '100'"},
      {RuntimeConfigError::invalidDemoPace("slow"),
       "--demo-pace must be asap or deadline; got 'slow'"},
      {RuntimeConfigError::invalidDemoEnvironment("Stage"),
       "--demo-env must be prod or dev; got 'Stage'"},
      {RuntimeConfigError::invalidDemoServerURL(),
       "--demo-server must be a ws:// or wss:// URL with a host"},
      {RuntimeConfigError::insecureDemoServerURL(),
       "--demo-server must use wss:// for remote hosts; plaintext ws:// is only allowed for "
       "localhost"},
      {RuntimeConfigError::invalidDemoServerPin(),
       "--demo-server-pin must be a certificate's SHA-256: 64 hex digits, colons allowed"},
      {RuntimeConfigError::lineBreakInValue("gateway_email"),
       "Config value 'gateway_email' must not contain a line break"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
  }
  // Only the length of the suffix constant is pinned here; its text is checked against the
  // built-in client ID further down.
  EXPECT_EQ(kGoogleClientIDSuffix.size(), 27u);
}

TEST(RuntimeConfigTest, StandardIsTheBuiltInConfigurationAndValidates) {
  const RuntimeConfig& standard = RuntimeConfig::standard();
  // Comparing addresses shows standard() hands back one shared instance rather than a new object
  // each time.
  EXPECT_EQ(&standard, &RuntimeConfig::standard());
  EXPECT_EQ(standard, RuntimeConfig());
  EXPECT_EQ(standard.gatewayURL, builtInGatewayURL());
  EXPECT_EQ(standard.gatewayEmail, "");
  EXPECT_EQ(standard.outputVideoPreset, OutputVideoPreset::hd);
  EXPECT_EQ(standard.proxyInputPreset, OutputVideoPreset::quarterHD);
  EXPECT_EQ(standard.outputJPEGQuality, 80);
  EXPECT_TRUE(standard.clientMediaPipeEnabled);
  EXPECT_TRUE(standard.demoUploadH264);
  EXPECT_TRUE(standard.demoPaceASAP);
  EXPECT_EQ(standard.demoProMode, DemoProMode::classic);
  EXPECT_TRUE(standard.googleOAuth.enabled);
  EXPECT_EQ(standard.googleOAuth.clientType, "native");
  EXPECT_EQ(standard.googleOAuth.clientID, builtInGoogleClientID());
  EXPECT_EQ(standard.origin(), RuntimeConfigOrigin::builtInDefaults);
  // The built-in configuration may not rewrite the user's file until it is marked as edited.
  EXPECT_FALSE(standard.mayRewriteUserSettings());

  // The compiled-in addresses must pass the rules they are checked with at run time.
  EXPECT_TRUE(validateGatewayURL(builtInGatewayURL()).ok());
  EXPECT_TRUE(validateGatewayURL(builtInOldProxyServerURL()).ok());
  EXPECT_TRUE(endsWith(builtInGoogleClientID(), kGoogleClientIDSuffix));
  const auto validated = standard.validated();
  ASSERT_TRUE(validated.ok());
  // Validating the standard configuration returns it unchanged, so none of its values need
  // normalising.
  EXPECT_EQ(validated.value(), standard);
}

// The client ID's dot-separated labels are reversed and ":/oauth2redirect" is added, so
// "1234-abc.apps.googleusercontent.com" becomes
// "com.googleusercontent.apps.1234-abc:/oauth2redirect".
TEST(RuntimeConfigTest, GoogleRedirectIsTheReversedClientDomain) {
  EXPECT_EQ(googleRedirectURI("1234-abc.apps.googleusercontent.com"),
            "com.googleusercontent.apps.1234-abc:/oauth2redirect");
  const GoogleOAuthConfig google = defaultGoogleOAuthConfig();
  // The default OAuth settings derive their redirect from their own client ID.
  EXPECT_EQ(google.redirectURI, googleRedirectURI(google.clientID));
}

// Each lambda changes one field away from the default, and the result must differ from standard();
// a field missing from this list goes unchecked. Marking as edited changes only the origin, so
// that config stays equal yet may rewrite the file.
TEST(RuntimeConfigTest, EqualityCoversEveryFieldButNotTheOrigin) {
  const std::vector<std::function<void(RuntimeConfig&)>> changes = {
      [](RuntimeConfig& c) { c.gatewayURL = "https://other.example"; },
      [](RuntimeConfig& c) { c.gatewayEmail = "a@b.c"; },
      [](RuntimeConfig& c) { c.selectedProxyVideoID = 3; },
      [](RuntimeConfig& c) { c.cameraUniqueID = "cam"; },
      [](RuntimeConfig& c) { c.legacyCameraIndex = 0; },
      [](RuntimeConfig& c) { c.googleOAuth.enabled = false; },
      [](RuntimeConfig& c) { c.googleOAuth.clientID = "x"; },
      [](RuntimeConfig& c) { c.googleOAuth.redirectURI = "x"; },
      [](RuntimeConfig& c) { c.googleOAuth.clientType = "web"; },
      [](RuntimeConfig& c) { c.developerFPSProfilingEnabled = true; },
      [](RuntimeConfig& c) { c.outputVideoPreset = OutputVideoPreset::fullHD; },
      [](RuntimeConfig& c) { c.proxyInputPreset = OutputVideoPreset::hd; },
      [](RuntimeConfig& c) { c.outputJPEGQuality = 81; },
      [](RuntimeConfig& c) { c.clientMediaPipeEnabled = false; },
      [](RuntimeConfig& c) { c.usesOldProxy = true; },
      [](RuntimeConfig& c) { c.demoServerURL = "wss://d"; },
      [](RuntimeConfig& c) { c.demoProMode = DemoProMode::quality; },
      [](RuntimeConfig& c) { c.demoServerPin = CertificatePin{}; },
      [](RuntimeConfig& c) {
        // Any added target makes the list differ from the default one.
        c.demoServerTargets.push_back({DemoEnvironment::dev, "wss://d"});
      },
      [](RuntimeConfig& c) { c.demoEnvironment = DemoEnvironment::prod; },
      [](RuntimeConfig& c) { c.demoAutostart = DemoAutostart::loop; },
      [](RuntimeConfig& c) { c.demoUploadH264 = false; },
      [](RuntimeConfig& c) { c.demoUploadKbps = 500; },
      [](RuntimeConfig& c) { c.demoProResolution = OutputVideoPreset::hd; },
      [](RuntimeConfig& c) { c.demoPaceASAP = false; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh default config per row ensures only that row's change is present.
    RuntimeConfig changed;
    changes[i](changed);
    EXPECT_NE(changed, RuntimeConfig::standard());
  }
  RuntimeConfig edited;
  edited.markEditedByUser();
  EXPECT_EQ(edited, RuntimeConfig::standard());
  EXPECT_TRUE(edited.mayRewriteUserSettings());
}

// proPreset is the capture preset expected in pro mode; kbps is the expected upload bit rate,
// where nullopt means no bit rate is set.
struct PresetCase {
  std::string name;
  std::function<void(RuntimeConfig&)> setup;
  OutputVideoPreset proPreset;
  std::optional<int64_t> kbps;
};

TEST(RuntimeConfigTest, CapturePresetAndUploadBitRate) {
  using P = OutputVideoPreset;
  // The rows show the pro rules. By default H.264 upload uses the output preset and its bit rate
  // (hd, 2500). The old proxy alone, a classic demo server or JPEG upload use proxyInputPreset
  // with no bit rate. demoProResolution overrides the preset, an explicit demoUploadKbps overrides
  // that preset's rate, and the old proxy is ignored next to a quality demo server.
  const PresetCase cases[] = {
      {"defaults: H.264 rule", [](RuntimeConfig&) {}, P::hd, 2500},
      {"old proxy without demo server",
       [](RuntimeConfig& c) {
         c.usesOldProxy = true;
         c.proxyInputPreset = P::halfHD;
       },
       P::halfHD, std::nullopt},
      {"old proxy has no effect with a quality demo server",
       [](RuntimeConfig& c) {
         c.usesOldProxy = true;
         c.demoServerURL = "wss://d";
         c.demoProMode = DemoProMode::quality;
       },
       P::hd, 2500},
      {"classic demo server ignores the kbps",
       [](RuntimeConfig& c) {
         c.demoServerURL = "wss://d";
         c.demoUploadKbps = 900;
       },
       P::quarterHD, std::nullopt},
      {"JPEG upload without resolution",
       [](RuntimeConfig& c) {
         c.demoUploadH264 = false;
         c.proxyInputPreset = P::halfHD;
       },
       P::halfHD, std::nullopt},
      {"JPEG upload with resolution",
       [](RuntimeConfig& c) {
         c.demoUploadH264 = false;
         c.demoProResolution = P::fullHD;
       },
       P::fullHD, std::nullopt},
      {"resolution without kbps", [](RuntimeConfig& c) { c.demoProResolution = P::fullHD; },
       P::fullHD, 4000},
      {"resolution quarter", [](RuntimeConfig& c) { c.demoProResolution = P::quarterHD; },
       P::quarterHD, 1000},
      {"kbps wins over resolution",
       [](RuntimeConfig& c) {
         c.demoProResolution = P::halfHD;
         c.demoUploadKbps = 700;
       },
       P::halfHD, 700},
  };
  for (const PresetCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config;
    // Set explicitly because the rows that expect hd under the H.264 rule rely on it.
    config.outputVideoPreset = P::hd;
    c.setup(config);
    EXPECT_EQ(config.capturePreset(RuntimeActiveMode::pro), c.proPreset);
    EXPECT_EQ(config.proxyUploadKbps(), c.kbps);
    // Every mode but pro ignores these settings and captures at the output preset.
    for (const auto mode :
         {RuntimeActiveMode::camera, RuntimeActiveMode::disconnected, RuntimeActiveMode::loop}) {
      EXPECT_EQ(config.capturePreset(mode), config.outputVideoPreset);
    }
  }
  // Loop mode follows the output preset even at fullHD.
  RuntimeConfig fullOutput;
  fullOutput.outputVideoPreset = P::fullHD;
  EXPECT_EQ(fullOutput.capturePreset(RuntimeActiveMode::loop), P::fullHD);
}

TEST(RuntimeConfigTest, CameraSelectionResolvesALegacyIndex) {
  const std::vector<CameraDeviceOption> three = {{"A", "Cam A"}, {"B", "Cam B"}, {"C", "Cam C"}};
  const std::vector<CameraDeviceOption> two = {{"A", "Cam A"}, {"B", "Cam B"}};
  struct Case {
    std::string name;
    std::optional<std::string> uniqueID;
    std::optional<int64_t> index;
    std::vector<CameraDeviceOption> cameras;
    std::optional<std::string> expectedID;
    std::optional<int64_t> expectedIndex;
  };
  // A legacy index inside the camera list becomes that camera's unique ID and is cleared, so index
  // 2 of three gives "C". An index out of range or negative, or an empty list, leaves both fields
  // as they were. No index takes the first camera, and a set unique ID is never replaced.
  const Case cases[] = {
      {"index 2 of three", std::nullopt, 2, three, "C", std::nullopt},
      {"index 2 of two", std::nullopt, 2, two, std::nullopt, 2},
      {"negative index", std::nullopt, -1, three, std::nullopt, -1},
      {"no index takes the first", std::nullopt, std::nullopt, three, "A", std::nullopt},
      {"unique id set", "X", 1, three, "X", 1},
      {"no cameras", std::nullopt, 0, {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config;
    config.cameraUniqueID = c.uniqueID;
    config.legacyCameraIndex = c.index;
    const RuntimeConfig copy = config.resolvingCameraSelection(c.cameras);
    EXPECT_EQ(copy.cameraUniqueID, c.expectedID);
    EXPECT_EQ(copy.legacyCameraIndex, c.expectedIndex);
    // The copying form leaves the original alone; the in-place form gives the same result.
    EXPECT_EQ(config.cameraUniqueID, c.uniqueID);
    config.resolveCameraSelection(c.cameras);
    EXPECT_EQ(config, copy);
  }
}

TEST(RuntimeConfigTest, SelectingADemoEnvironmentTakesItsFirstTarget) {
  RuntimeConfig config;
  config.demoServerTargets = {{DemoEnvironment::dev, "wss://dev-1"},
                              {DemoEnvironment::prod, "wss://prod"},
                              {DemoEnvironment::dev, "wss://dev-2"}};
  config.demoServerURL = "wss://prod";
  config.demoEnvironment = DemoEnvironment::prod;
  // Targets are searched in list order, so dev-1 wins over the later dev-2; only the demo server
  // URL and environment change.
  const auto dev = config.selectingDemoEnvironment(DemoEnvironment::dev);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->demoServerURL, "wss://dev-1");
  EXPECT_EQ(dev->demoEnvironment, DemoEnvironment::dev);
  RuntimeConfig expected = config;
  expected.demoServerURL = "wss://dev-1";
  expected.demoEnvironment = DemoEnvironment::dev;
  EXPECT_EQ(*dev, expected);

  RuntimeConfig onlyDev;
  onlyDev.demoServerTargets = {{DemoEnvironment::dev, "wss://dev"}};
  // With no target for the environment the result is empty, whether the list lacks that
  // environment or is empty.
  EXPECT_FALSE(onlyDev.selectingDemoEnvironment(DemoEnvironment::prod));
  EXPECT_FALSE(RuntimeConfig().selectingDemoEnvironment(DemoEnvironment::prod));
}

TEST(RuntimeConfigValidationTest, NormalisesAddressEmailAndDemoServer) {
  RuntimeConfig config;
  config.gatewayURL = "  https://gw.example.com/api/ws ";
  config.gatewayEmail = "\t me@example.com \n";
  config.demoServerURL = "  wss://render.example.com  ";
  config.demoServerTargets = {{DemoEnvironment::prod, "wss://render.example.com"}};
  const auto validated = config.validated();
  ASSERT_TRUE(validated.ok());
  EXPECT_EQ(validated.value().gatewayURL, "https://gw.example.com/api");
  EXPECT_EQ(validated.value().gatewayEmail, "me@example.com");
  EXPECT_EQ(validated.value().demoServerURL, "wss://render.example.com");

  // Blank input turns the gateway into an empty string but removes the demo server altogether.
  RuntimeConfig blank;
  blank.gatewayURL = "   ";
  blank.demoServerURL = "  ";
  const auto blankValidated = blank.validated();
  ASSERT_TRUE(blankValidated.ok());
  EXPECT_EQ(blankValidated.value().gatewayURL, "");
  EXPECT_EQ(blankValidated.value().demoServerURL, std::nullopt);
}

struct ValidationCase {
  std::string name;
  std::function<void(RuntimeConfig&)> setup;
  RuntimeConfigError error;
};

TEST(RuntimeConfigValidationTest, RefusesWhatTheSystemCannotUseInOrder) {
  // The rows fix the order of checks: JPEG quality first, then camera index, then the gateway,
  // then the demo server, then every demo target. A row that breaks an earlier and a later rule
  // must report only the earlier one.
  const ValidationCase cases[] = {
      {"quality 0", [](RuntimeConfig& c) { c.outputJPEGQuality = 0; },
       RuntimeConfigError::invalidOutputJPEGQuality(0)},
      {"quality 101 before any address",
       [](RuntimeConfig& c) {
         c.outputJPEGQuality = 101;
         // Both addresses are also invalid, yet the quality error is reported, which proves
         // quality is checked first.
         c.gatewayURL = "ftp://x";
         c.demoServerURL = "nonsense";
       },
       RuntimeConfigError::invalidOutputJPEGQuality(101)},
      {"negative camera", [](RuntimeConfig& c) { c.legacyCameraIndex = -1; },
       RuntimeConfigError::invalidCamera(-1)},
      {"camera before gateway",
       [](RuntimeConfig& c) {
         c.legacyCameraIndex = -3;
         // A plaintext remote gateway would be refused on its own, but the camera error comes
         // first.
         c.gatewayURL = "http://example.com";
       },
       RuntimeConfigError::invalidCamera(-3)},
      {"insecure gateway", [](RuntimeConfig& c) { c.gatewayURL = "http://gw.example.com"; },
       RuntimeConfigError::insecureURL("--gateway-url")},
      {"ftp gateway", [](RuntimeConfig& c) { c.gatewayURL = "ftp://gw.example.com"; },
       RuntimeConfigError::invalidURL("--gateway-url")},
      {"gateway before demo server",
       [](RuntimeConfig& c) {
         // A gateway without a scheme is invalid rather than insecure.
         c.gatewayURL = "gw.example.com";
         c.demoServerURL = "ws://remote.example.com";
       },
       RuntimeConfigError::invalidURL("--gateway-url")},
      {"insecure demo server", [](RuntimeConfig& c) { c.demoServerURL = "ws://r.example.com"; },
       RuntimeConfigError::insecureDemoServerURL()},
      {"invalid demo target not in use",
       [](RuntimeConfig& c) {
         c.demoServerURL = "wss://prod.example.com";
         // Every target is validated, even one for an environment not in use; the dev address here
         // lacks a scheme.
         c.demoServerTargets = {{DemoEnvironment::prod, "wss://prod.example.com"},
                                {DemoEnvironment::dev, "dev.example.com"}};
       },
       RuntimeConfigError::invalidDemoServerURL()},
      {"untrimmed demo target",
       [](RuntimeConfig& c) {
         // Targets are not trimmed the way demoServerURL is, so a leading space makes the target
         // invalid.
         c.demoServerTargets = {{DemoEnvironment::dev, " wss://dev.example.com"}};
       },
       RuntimeConfigError::invalidDemoServerURL()},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config;
    c.setup(config);
    const auto result = config.validated();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(RuntimeConfigValidationTest, RefusesLineBreaksInSavedTexts) {
  // Every character the settings reader splits lines at; each would let a value add a key.
  const std::string breaks[] = {"\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029"};
  for (const std::string& lineBreak : breaks) {
    // PrintToString shows the line break as an escape, so the trace names the case readably.
    SCOPED_TRACE(testing::PrintToString(lineBreak));
    RuntimeConfig email;
    // Each value puts a key line after the break, which the reader would treat as a separate
    // setting.
    email.gatewayEmail = "me@example.com" + lineBreak + "old_proxy_enabled: true";
    ASSERT_FALSE(email.validated().ok());
    EXPECT_EQ(email.validated().error(), RuntimeConfigError::lineBreakInValue("gateway_email"));

    RuntimeConfig camera;
    camera.cameraUniqueID = "usb-cam" + lineBreak + "gateway_email: x";
    ASSERT_FALSE(camera.validated().ok());
    EXPECT_EQ(camera.validated().error(), RuntimeConfigError::lineBreakInValue("camera_unique_id"));
  }
  // A line break at either end is white space and is trimmed away from the e-mail.
  RuntimeConfig trailing;
  trailing.gatewayEmail = "me@example.com\n";
  ASSERT_TRUE(trailing.validated().ok());
  // Only a break inside the value is refused; once trimmed, the email is valid.
  EXPECT_EQ(trailing.validated().value().gatewayEmail, "me@example.com");
}

TEST(CertificatePinTest, SixtyFourHexDigitsWithOptionalColons) {
  // 64 hex digits in either case give 32 bytes, where byte i comes from digits 2i and 2i+1; byte
  // 10 is digits 20 and 21, "aa", so 0xAA.
  const std::string plain = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const auto pin = parseCertificatePin(plain);
  ASSERT_TRUE(pin);
  EXPECT_EQ((*pin)[0], 0x00);
  EXPECT_EQ((*pin)[1], 0x11);
  EXPECT_EQ((*pin)[10], 0xAA);
  EXPECT_EQ((*pin)[31], 0xFF);

  std::string colons;
  // Builds the same digits with a colon between every pair, as in "00:11:22".
  for (size_t i = 0; i < plain.size(); i += 2) {
    colons += (i == 0 ? "" : ":") + plain.substr(i, 2);
  }
  EXPECT_EQ(parseCertificatePin(colons), pin);
  // Colons are ignored wherever they stand, including doubled, leading and trailing ones.
  EXPECT_EQ(parseCertificatePin("::" + plain + ":"), pin);

  // The parser refuses a digit count other than 64, any non-hex character, white space, a 0x
  // prefix and empty text.
  const std::string refused[] = {
      plain.substr(1),             // 63 digits
      plain + "0",                 // 65 digits
      "zz" + plain.substr(2),      // a pair that is not hexadecimal
      plain.substr(0, 62) + "g1",  //
      plain.substr(0, 63) + " ",   // white space is not removed
      "0x" + plain.substr(2),      //
      "",                          //
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseCertificatePin(text));
  }
}

}  // namespace
}  // namespace vorlane
