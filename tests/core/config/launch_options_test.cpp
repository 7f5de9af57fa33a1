/*
 * Tests LaunchOptions::parse, which turns an argument vector (element 0 is the program path) and
 * an environment map into optional overrides, and fromProcess, which feeds it the real argv and
 * environment. The kRows table pairs each string option with a pointer to the member it fills and,
 * for the demo options, the variable that may supply it. The first two tests check every row in
 * one loop through expected.*(row.field). The remaining tests pin down the walk rules, the integer
 * parsing of --proxy-video-id and the repair of invalid UTF-8.
 */
#include "app/core/config/launch_options.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

using Field = std::optional<std::string> LaunchOptions::*;

// field is a pointer-to-member, so one loop can both set the expected value and read the parsed
// one for any row.
struct OptionRow {
  std::string option;
  Field field;
  std::string variable;  // empty: no environment fallback
};

// Of the 17 rows, the first six have no environment variable; all eleven --demo-* rows have one.
const OptionRow kRows[] = {
    {"--gateway-url", &LaunchOptions::gatewayURLOverride, ""},
    {"--gateway-email", &LaunchOptions::gatewayEmailOverride, ""},
    {"--google-client-id", &LaunchOptions::googleClientIDOverride, ""},
    {"--google-client-type", &LaunchOptions::googleClientTypeOverride, ""},
    {"--camera", &LaunchOptions::cameraOverride, ""},
    {"--mac-bridge-socket", &LaunchOptions::macBridgeSocketNoOp, ""},
    {"--demo-server", &LaunchOptions::demoServerOverride, "VORLANE_DEMO_SERVER"},
    {"--demo-pro-mode", &LaunchOptions::demoProModeOverride, "VORLANE_DEMO_PRO_MODE"},
    {"--demo-server-pin", &LaunchOptions::demoServerPinOverride, "VORLANE_DEMO_SERVER_PIN"},
    {"--demo-autostart", &LaunchOptions::demoAutostartOverride, "VORLANE_DEMO_AUTOSTART"},
    {"--demo-upload", &LaunchOptions::demoUploadOverride, "VORLANE_DEMO_UPLOAD"},
    {"--demo-upload-kbps", &LaunchOptions::demoUploadKbpsOverride, "VORLANE_DEMO_UPLOAD_KBPS"},
    {"--demo-pro-resolution", &LaunchOptions::demoProResolutionOverride,
     "VORLANE_DEMO_PRO_RESOLUTION"},
    {"--demo-pace", &LaunchOptions::demoPaceOverride, "VORLANE_DEMO_PACE"},
    {"--demo-server-prod", &LaunchOptions::demoServerProdOverride, "VORLANE_DEMO_SERVER_PROD"},
    {"--demo-server-dev", &LaunchOptions::demoServerDevOverride, "VORLANE_DEMO_SERVER_DEV"},
    {"--demo-env", &LaunchOptions::demoEnvOverride, "VORLANE_DEMO_ENV"},
};

TEST(LaunchOptionsTest, EveryOptionTakesTheNextArgument) {
  for (const OptionRow& row : kRows) {
    SCOPED_TRACE(row.option);
    // The spaces around the value show that parse stores it untrimmed; the empty environment rules
    // out any fallback.
    const auto options = LaunchOptions::parse({"/usr/bin/vorlane", row.option, " value "}, {});
    LaunchOptions expected;
    expected.programPath = "/usr/bin/vorlane";
    // Comparing whole structs proves the option set its own field and nothing else.
    expected.*(row.field) = " value ";
    EXPECT_EQ(options, expected);
  }
  // A value that starts with a dash is still taken, and the identifier is parsed as a signed
  // integer.
  const auto options = LaunchOptions::parse({"vorlane", "--proxy-video-id", "-7"}, {});
  EXPECT_EQ(options.selectedProxyVideoIDOverride, -7);
}

TEST(LaunchOptionsTest, EnvironmentStandsInOnlyForMissingDemoOptions) {
  EnvironmentVariables environment;
  for (const OptionRow& row : kRows) {
    if (!row.variable.empty()) {
      // Each value embeds its own variable name, so a variable read into the wrong field shows up.
      environment[row.variable] = "from-env " + row.variable;
    }
  }
  // Names without a demo option of their own are never read.
  environment["VORLANE_GATEWAY_URL"] = "https://env.example.com";
  environment["VORLANE_CAMERA"] = "1";

  const auto fromEnvironment = LaunchOptions::parse({"vorlane"}, environment);
  for (const OptionRow& row : kRows) {
    SCOPED_TRACE(row.option);
    if (row.variable.empty()) {
      EXPECT_EQ(fromEnvironment.*(row.field), std::nullopt);
    } else {
      EXPECT_EQ(fromEnvironment.*(row.field), "from-env " + row.variable);
    }
  }

  // A command-line value, even an empty one, hides the variable.
  const auto commandLine = LaunchOptions::parse(
      {"vorlane", "--demo-server", "wss://cli.example.com", "--demo-pace", ""}, environment);
  EXPECT_EQ(commandLine.demoServerOverride, "wss://cli.example.com");
  // Present but empty rather than nullopt: once the option appears, its variable is not consulted.
  EXPECT_EQ(commandLine.demoPaceOverride, "");
  EXPECT_EQ(commandLine.demoEnvOverride, "from-env VORLANE_DEMO_ENV");

  // An empty variable is taken as it is.
  const auto emptyVariable = LaunchOptions::parse({"vorlane"}, {{"VORLANE_DEMO_SERVER", ""}});
  EXPECT_EQ(emptyVariable.demoServerOverride, "");
}

TEST(LaunchOptionsTest, WalkRules) {
  // The value is taken whatever it looks like.
  const auto camera = LaunchOptions::parse({"vorlane", "--camera", "--demo-server", "x"}, {});
  // --camera swallows the next argument, so the x that follows is an unknown argument and is
  // skipped.
  EXPECT_EQ(camera.cameraOverride, "--demo-server");
  EXPECT_EQ(camera.demoServerOverride, std::nullopt);

  // An option given last has no value.
  const auto last = LaunchOptions::parse({"vorlane", "--gateway-email"}, {});
  EXPECT_EQ(last.gatewayEmailOverride, std::nullopt);

  // Unknown arguments, case variants and "--option=value" forms are skipped.
  const auto skipped = LaunchOptions::parse(
      {"vorlane", "-psn_0_1", "--Camera", "2", "--gateway-email=a@b.c", "--camera", "3"}, {});
  LaunchOptions expected;
  expected.programPath = "vorlane";
  expected.cameraOverride = "3";
  EXPECT_EQ(skipped, expected);

  // The last occurrence wins.
  const auto repeated =
      LaunchOptions::parse({"vorlane", "--gateway-email", "a@b.c", "--gateway-email", "d@e.f"}, {});
  EXPECT_EQ(repeated.gatewayEmailOverride, "d@e.f");

  // The program path is not an option even when it looks like one.
  const auto program = LaunchOptions::parse({"--camera", "1"}, {});
  EXPECT_EQ(program.cameraOverride, std::nullopt);
  EXPECT_EQ(program.programPath, "--camera");
  // An empty vector leaves everything, the program path included, at its default.
  EXPECT_EQ(LaunchOptions::parse({}, {}), LaunchOptions());
}

TEST(LaunchOptionsTest, ProxyVideoIdentifierIsAnIntegerOrNothing) {
  // A leading plus is accepted but a leading space is not; the last occurrence decides even when
  // it is invalid, so a bad final value discards an earlier good one.
  const std::pair<std::vector<std::string>, std::optional<int64_t>> cases[] = {
      {{"vorlane", "--proxy-video-id", "12"}, 12},
      {{"vorlane", "--proxy-video-id", "+12"}, 12},
      {{"vorlane", "--proxy-video-id", " 12"}, std::nullopt},
      {{"vorlane", "--proxy-video-id", "twelve"}, std::nullopt},
      {{"vorlane", "--proxy-video-id", "12", "--proxy-video-id", "x"}, std::nullopt},
      {{"vorlane", "--proxy-video-id", "x", "--proxy-video-id", "5"}, 5},
      {{"vorlane", "--proxy-video-id"}, std::nullopt},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(LaunchOptions::parse(arguments, {}).selectedProxyVideoIDOverride, expected);
  }
}

TEST(LaunchOptionsTest, ValuesAreValidUtf8) {
  // Arguments and variables are bytes; whatever is not UTF-8 becomes U+FFFD, the rest is kept.
  const auto options =
      LaunchOptions::parse({"/opt/caf\xE9/vorlane", "--gateway-email", "caf\xE9@example.com",
                            "--camera", "\xC3(cam\xC3\xA9)", "--demo-pace", "\xED\xA0\x80"},
                           {{"VORLANE_DEMO_SERVER", "wss://r\xFF\xFE.example.com"}});
  EXPECT_EQ(options.gatewayEmailOverride, "caf\uFFFD@example.com");
  EXPECT_EQ(options.cameraOverride, "\uFFFD(cam\u00E9)");
  // ED A0 80 would encode a UTF-16 surrogate, which UTF-8 forbids, so each of its three bytes
  // becomes its own U+FFFD, whereas the cut-short C3 before ( yields one.
  EXPECT_EQ(options.demoPaceOverride, "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(options.demoServerOverride, "wss://r\uFFFD\uFFFD.example.com");
  // The program path names a file: its bytes stay as they are.
  EXPECT_EQ(options.programPath, "/opt/caf\xE9/vorlane");
}

TEST(LaunchOptionsTest, FromProcessReadsArgumentsAndEnvironment) {
  ::setenv("VORLANE_DEMO_PACE", "deadline", 1);
  const char* argv[] = {"/usr/bin/vorlane", "--demo-env", "dev"};
  const auto options = LaunchOptions::fromProcess(3, argv);
  ::unsetenv("VORLANE_DEMO_PACE");
  EXPECT_EQ(options.programPath, "/usr/bin/vorlane");
  EXPECT_EQ(options.demoEnvOverride, "dev");
  EXPECT_EQ(options.demoPaceOverride, "deadline");
}

}  // namespace
}  // namespace vorlane
