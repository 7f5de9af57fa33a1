#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config/camera_device_option.h"
#include "app/core/config/certificate_pin.h"
#include "app/core/config/launch_options.h"
#include "app/core/config/runtime_active_mode.h"
#include "app/core/config/runtime_config_error.h"
#include "platform/base/result.h"

namespace vorlane {

// Capture frame sizes.
enum class OutputVideoPreset {
  fullHD,     // "fullhd", 1920x1080
  hd,         // "hd", 1280x720
  halfHD,     // "halfhd", 960x540
  quarterHD,  // "quarterhd", 640x360
};

inline constexpr std::array<OutputVideoPreset, 4> kAllOutputVideoPresets = {
    OutputVideoPreset::fullHD, OutputVideoPreset::hd, OutputVideoPreset::halfHD,
    OutputVideoPreset::quarterHD};

struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};

std::string_view rawValue(OutputVideoPreset preset);
// Exactly the four raw values, case-sensitive (the settings window's reading).
std::optional<OutputVideoPreset> outputVideoPresetFromRawValue(std::string_view raw);
FrameSize frameSize(OutputVideoPreset preset);
// The Proxy H.264 upload bit rate of frames of this size, in kbit/s (4000, 2500, 1500, 1000).
int64_t uploadKbps(OutputVideoPreset preset);

enum class DemoProMode { classic, quality };
enum class DemoAutostart { pro, loop };
enum class DemoEnvironment { prod, dev };

std::string_view rawValue(DemoProMode mode);
std::string_view rawValue(DemoAutostart autostart);
std::string_view rawValue(DemoEnvironment environment);
std::optional<DemoProMode> demoProModeFromRawValue(std::string_view raw);
std::optional<DemoAutostart> demoAutostartFromRawValue(std::string_view raw);
// Exactly "prod" or "dev", case-sensitive (how the saved choice is read back).
std::optional<DemoEnvironment> demoEnvironmentFromRawValue(std::string_view raw);

// One named demo server.
struct DemoServerTarget {
  DemoEnvironment environment = DemoEnvironment::prod;
  std::string url;
  bool operator==(const DemoServerTarget&) const = default;
};

// Google sign-in settings.
struct GoogleOAuthConfig {
  bool enabled = true;
  std::string clientID;
  std::string redirectURI;
  std::string clientType = "native";
  bool operator==(const GoogleOAuthConfig&) const = default;
};

// The reversed-domain redirect Google documents for native clients of this identifier:
// "com.googleusercontent.apps." + the identifier without its suffix + ":/oauth2redirect".
// The identifier must end in kGoogleClientIDSuffix.
std::string googleRedirectURI(std::string_view clientID);

// The built-in Google sign-in settings.
GoogleOAuthConfig defaultGoogleOAuthConfig();

// Where a configuration came from; it decides whether it may rewrite the user's settings file.
enum class RuntimeConfigOrigin {
  // The built-in defaults, also when they are the fallback after a failed load: saving them
  // would replace the user's file with defaults, so they are never saved.
  builtInDefaults,
  // The result of a successful load.
  loaded,
  // A successful load that found the user's settings file but could not read it (unreadable,
  // too large, not UTF-8): the file is left for the user to mend, never replaced by a save.
  loadedWithUnreadableUserFile,
  // A configuration the user confirmed in the settings window.
  editedByUser,
};

// How a save ended without an error.
enum class SettingsSaveOutcome {
  written,
  // There is no user settings file location (no data folder); nothing written.
  noUserSettingsFile,
  // The configuration is the built-in fallback of a failed load, or its load could not read
  // the user's file; the user's file was kept as it is.
  keptUnloadedUserFile,
};

// A save that failed: the configuration did not validate, or the file system refused.
class SettingsSaveError {
 public:
  SettingsSaveError() = default;
  static SettingsSaveError validation(RuntimeConfigError error);
  static SettingsSaveError fileSystem(std::string message);

  const std::optional<RuntimeConfigError>& validationError() const { return validation_; }
  std::string description() const;

  bool operator==(const SettingsSaveError&) const = default;

 private:
  std::optional<RuntimeConfigError> validation_;
  std::string fileSystemMessage_;
};

// Every setting of the application, as one plain value. The defaults of a default-constructed
// value are the built-in configuration.
struct RuntimeConfig {
  std::string gatewayURL;  // set from builtInGatewayURL()
  std::string gatewayEmail;
  std::optional<int64_t> selectedProxyVideoID;
  std::optional<std::string> cameraUniqueID;
  std::optional<int64_t> legacyCameraIndex;
  GoogleOAuthConfig googleOAuth;  // defaultGoogleOAuthConfig()
  bool developerFPSProfilingEnabled = false;
  OutputVideoPreset outputVideoPreset = OutputVideoPreset::hd;
  OutputVideoPreset proxyInputPreset = OutputVideoPreset::quarterHD;
  int64_t outputJPEGQuality = 80;
  bool clientMediaPipeEnabled = true;
  bool usesOldProxy = false;
  std::optional<std::string> demoServerURL;
  DemoProMode demoProMode = DemoProMode::classic;
  std::optional<CertificatePin> demoServerPin;
  std::vector<DemoServerTarget> demoServerTargets;
  std::optional<DemoEnvironment> demoEnvironment;
  std::optional<DemoAutostart> demoAutostart;
  bool demoUploadH264 = true;
  std::optional<int64_t> demoUploadKbps;
  std::optional<OutputVideoPreset> demoProResolution;
  bool demoPaceASAP = true;

  RuntimeConfig();

  // The built-in configuration, made once.
  static const RuntimeConfig& standard();

  // Compares the 22 settings; where the value came from plays no part.
  bool operator==(const RuntimeConfig& other) const;

  // --- Derived rules -----------------------------------------------------------------------

  // A demo server in classic mode, or no demo server and the old Proxy engine.
  bool isOnClassicProxyPath() const;
  // The frame size capture should produce in this mode.
  OutputVideoPreset capturePreset(RuntimeActiveMode mode) const;
  // The H.264 upload bit rate in Proxy mode, in kbit/s; none means JPEG upload.
  std::optional<int64_t> proxyUploadKbps() const;
  // A copy switched to the first demo target of the environment; none when no target has it.
  std::optional<RuntimeConfig> selectingDemoEnvironment(DemoEnvironment environment) const;
  // Turns a legacy camera index (or none: the first camera) into the unique identifier of that
  // camera, in place. No change with a unique identifier already set, an empty list or an index
  // out of range.
  void resolveCameraSelection(const std::vector<CameraDeviceOption>& cameras);
  // The same, on a copy.
  RuntimeConfig resolvingCameraSelection(const std::vector<CameraDeviceOption>& cameras) const;

  // --- Validation ----------------------------------------------------------------------------

  // The normalised configuration (gateway address normalised, e-mail and demo server trimmed),
  // or the first error.
  Result<RuntimeConfig, RuntimeConfigError> validated() const;

  // --- Loading -------------------------------------------------------------------------------

  // Built-in defaults, then the first non-empty settings file among the candidates for
  // `settingsFileName`, then the user's settings file (the given one, else the standard
  // location), then the launch options, then validation. On success the result's origin is
  // `loaded` (or loadedWithUnreadableUserFile) and loadedSettingsPaths() is replaced.
  static Result<RuntimeConfig, RuntimeConfigError> load(
      std::string_view settingsFileName,
      const std::optional<std::filesystem::path>& userSettingsFile,
      const LaunchOptions& launchOptions, std::optional<DemoEnvironment> savedDemoEnvironment);

  // The files the last successful load applied, in order (at most two); empty before the first
  // successful load and after one that found no file. Callable from any thread.
  static std::vector<std::filesystem::path> loadedSettingsPaths();

  // <application support folder>/settings.txt; none when there is no data folder.
  static std::optional<std::filesystem::path> userSettingsFileURL();

  // --- Saving --------------------------------------------------------------------------------

  // Validates, then rewrites the user's settings file (the given one, else the standard
  // location) whole and atomically. A configuration that may not rewrite the user's settings
  // (mayRewriteUserSettings()) is not written (keptUnloadedUserFile): the user's file may hold
  // settings that failed to load.
  Result<SettingsSaveOutcome, SettingsSaveError> saveUserSettings(
      const std::optional<std::filesystem::path>& target = std::nullopt) const;

  // --- Origin --------------------------------------------------------------------------------

  RuntimeConfigOrigin origin() const { return origin_; }
  // True when this value (or the value it was copied from) came from a successful load.
  bool cameFromSuccessfulLoad() const {
    return origin_ == RuntimeConfigOrigin::loaded ||
           origin_ == RuntimeConfigOrigin::loadedWithUnreadableUserFile;
  }
  // Whether a save may replace the user's settings file with this value.
  bool mayRewriteUserSettings() const {
    return origin_ == RuntimeConfigOrigin::loaded || origin_ == RuntimeConfigOrigin::editedByUser;
  }
  // The settings window calls this on the value the user confirmed.
  void markEditedByUser() { origin_ = RuntimeConfigOrigin::editedByUser; }

 private:
  RuntimeConfigOrigin origin_ = RuntimeConfigOrigin::builtInDefaults;
};

}  // namespace vorlane
