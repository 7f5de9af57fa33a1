#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

using EnvironmentVariables = std::map<std::string, std::string>;

// The command-line and environment overrides of the configuration. Every option is
// "--option value"; the eleven demo options fall back to a VORLANE_DEMO_* environment variable
// when the command line lacks them. Values are kept as given (trimming happens when they are
// applied), except that bytes which are not UTF-8 become U+FFFD.
struct LaunchOptions {
  std::optional<std::string> gatewayURLOverride;         // --gateway-url
  std::optional<std::string> gatewayEmailOverride;       // --gateway-email
  std::optional<std::string> googleClientIDOverride;     // --google-client-id
  std::optional<std::string> googleClientTypeOverride;   // --google-client-type
  std::optional<int64_t> selectedProxyVideoIDOverride;   // --proxy-video-id (integers only)
  std::optional<std::string> cameraOverride;             // --camera
  std::optional<std::string> macBridgeSocketNoOp;        // --mac-bridge-socket (never used)
  std::optional<std::string> demoServerOverride;         // --demo-server
  std::optional<std::string> demoProModeOverride;        // --demo-pro-mode
  std::optional<std::string> demoServerPinOverride;      // --demo-server-pin
  std::optional<std::string> demoAutostartOverride;      // --demo-autostart
  std::optional<std::string> demoUploadOverride;         // --demo-upload
  std::optional<std::string> demoUploadKbpsOverride;     // --demo-upload-kbps
  std::optional<std::string> demoProResolutionOverride;  // --demo-pro-resolution
  std::optional<std::string> demoPaceOverride;           // --demo-pace
  std::optional<std::string> demoServerProdOverride;     // --demo-server-prod
  std::optional<std::string> demoServerDevOverride;      // --demo-server-dev
  std::optional<std::string> demoEnvOverride;            // --demo-env

  // The program path the process was started with (the first argument), when there was one;
  // its folder is one of the places searched for a settings file.
  std::optional<std::string> programPath;

  // Walks the arguments after the program path: each of the option names (exact,
  // case-sensitive) takes the next argument as its value, whatever it is; an option given last
  // sets nothing; other arguments are skipped; a repeated option keeps its last value. Then each
  // demo option the command line did not give takes its environment variable, if present, with
  // its value unchanged (even empty) but for the U+FFFD repair above.
  static LaunchOptions parse(const std::vector<std::string>& arguments,
                             const EnvironmentVariables& environment);

  // The process's own arguments and environment.
  static LaunchOptions fromProcess(int argc, const char* const* argv);

  bool operator==(const LaunchOptions&) const = default;
};

// The process environment as a map.
EnvironmentVariables processEnvironment();

}  // namespace vorlane
