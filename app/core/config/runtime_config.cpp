/*
 * Implements the word forms of the enums, the per-mode capture and upload rules, camera resolution
 * and validation of RuntimeConfig. The mode rules all branch on isOnClassicProxyPath(): a set demo
 * server URL lets demoProMode decide, otherwise usesOldProxy does. The copies returned by
 * selectingDemoEnvironment, resolvingCameraSelection and validated keep the source's origin, so
 * whether a value may rewrite the settings file survives these steps.
 */
#include "app/core/config/runtime_config.h"

#include "app/core/config/built_in_addresses.h"
#include "app/core/config/settings_file.h"
#include "app/core/config/url_rules.h"
#include "platform/base/strings.h"

namespace vorlane {

// The settings-file word of each preset; outputVideoPresetFromRawValue depends on these four being
// distinct.
std::string_view rawValue(OutputVideoPreset preset) {
  switch (preset) {
    case OutputVideoPreset::fullHD:
      return "fullhd";
    case OutputVideoPreset::hd:
      return "hd";
    case OutputVideoPreset::halfHD:
      return "halfhd";
    case OutputVideoPreset::quarterHD:
      return "quarterhd";
  }
  // Reached only for a value outside the four enumerators; like frameSize and uploadKbps below, it
  // falls back to hd.
  return "hd";
}

// Compares against the word of each preset in turn, so "HD" or " hd" give none.
std::optional<OutputVideoPreset> outputVideoPresetFromRawValue(std::string_view raw) {
  for (const OutputVideoPreset preset : kAllOutputVideoPresets) {
    if (rawValue(preset) == raw) {
      return preset;
    }
  }
  return std::nullopt;
}

FrameSize frameSize(OutputVideoPreset preset) {
  switch (preset) {
    case OutputVideoPreset::fullHD:
      return {1920, 1080};
    case OutputVideoPreset::hd:
      return {1280, 720};
    case OutputVideoPreset::halfHD:
      return {960, 540};
    case OutputVideoPreset::quarterHD:
      return {640, 360};
  }
  return {1280, 720};
}

int64_t uploadKbps(OutputVideoPreset preset) {
  switch (preset) {
    case OutputVideoPreset::fullHD:
      return 4000;
    case OutputVideoPreset::hd:
      return 2500;
    case OutputVideoPreset::halfHD:
      return 1500;
    case OutputVideoPreset::quarterHD:
      return 1000;
  }
  return 2500;
}

std::string_view rawValue(DemoProMode mode) {
  // Any value other than quality gives "classic"; the next two treat pro/loop and prod/dev the
  // same way.
  return mode == DemoProMode::quality ? "quality" : "classic";
}
std::string_view rawValue(DemoAutostart autostart) {
  return autostart == DemoAutostart::loop ? "loop" : "pro";
}
std::string_view rawValue(DemoEnvironment environment) {
  return environment == DemoEnvironment::dev ? "dev" : "prod";
}

std::optional<DemoProMode> demoProModeFromRawValue(std::string_view raw) {
  if (raw == "classic") {
    return DemoProMode::classic;
  }
  if (raw == "quality") {
    return DemoProMode::quality;
  }
  return std::nullopt;
}

std::optional<DemoAutostart> demoAutostartFromRawValue(std::string_view raw) {
  if (raw == "pro") {
    return DemoAutostart::pro;
  }
  if (raw == "loop") {
    return DemoAutostart::loop;
  }
  return std::nullopt;
}

std::optional<DemoEnvironment> demoEnvironmentFromRawValue(std::string_view raw) {
  if (raw == "prod") {
    return DemoEnvironment::prod;
  }
  if (raw == "dev") {
    return DemoEnvironment::dev;
  }
  return std::nullopt;
}

std::string googleRedirectURI(std::string_view clientID) {
  // An identifier without the suffix is used whole: "abc" gives
  // "com.googleusercontent.apps.abc:/oauth2redirect".
  std::string_view prefix = clientID;
  if (endsWith(prefix, kGoogleClientIDSuffix)) {
    prefix.remove_suffix(kGoogleClientIDSuffix.size());
  }
  // The suffix's labels "apps", "googleusercontent", "com" in reverse order.
  return "com.googleusercontent.apps." + std::string(prefix) + ":/oauth2redirect";
}

// The redirect is computed once here from the built-in identifier; changing clientID afterwards
// leaves redirectURI as it was.
GoogleOAuthConfig defaultGoogleOAuthConfig() {
  GoogleOAuthConfig config;
  config.enabled = true;
  config.clientID = std::string(builtInGoogleClientID());
  config.redirectURI = googleRedirectURI(config.clientID);
  config.clientType = "native";
  return config;
}

// Each factory sets only its own part; description() prefers the validation error, and a
// default-constructed error describes itself as empty text.
SettingsSaveError SettingsSaveError::validation(RuntimeConfigError error) {
  SettingsSaveError result;
  result.validation_ = std::move(error);
  return result;
}

SettingsSaveError SettingsSaveError::fileSystem(std::string message) {
  SettingsSaveError result;
  result.fileSystemMessage_ = std::move(message);
  return result;
}

std::string SettingsSaveError::description() const {
  return validation_ ? validation_->description() : fileSystemMessage_;
}

// The remaining members take their in-class defaults; only these two need function calls.
RuntimeConfig::RuntimeConfig()
    : gatewayURL(builtInGatewayURL()), googleOAuth(defaultGoogleOAuthConfig()) {}

const RuntimeConfig& RuntimeConfig::standard() {
  // A function-local static, initialised once on the first call (thread-safe under C++11 and
  // later) and shared for the life of the process.
  static const RuntimeConfig config;
  return config;
}

// Lists the settings member by member and leaves origin_ out, so a loaded value and the built-in
// one with equal settings compare equal; a new setting has to be added here by hand.
bool RuntimeConfig::operator==(const RuntimeConfig& other) const {
  return gatewayURL == other.gatewayURL && gatewayEmail == other.gatewayEmail &&
         selectedProxyVideoID == other.selectedProxyVideoID &&
         cameraUniqueID == other.cameraUniqueID && legacyCameraIndex == other.legacyCameraIndex &&
         googleOAuth == other.googleOAuth &&
         developerFPSProfilingEnabled == other.developerFPSProfilingEnabled &&
         outputVideoPreset == other.outputVideoPreset &&
         proxyInputPreset == other.proxyInputPreset &&
         outputJPEGQuality == other.outputJPEGQuality &&
         clientMediaPipeEnabled == other.clientMediaPipeEnabled &&
         usesOldProxy == other.usesOldProxy && demoServerURL == other.demoServerURL &&
         demoProMode == other.demoProMode && demoServerPin == other.demoServerPin &&
         demoServerTargets == other.demoServerTargets && demoEnvironment == other.demoEnvironment &&
         demoAutostart == other.demoAutostart && demoUploadH264 == other.demoUploadH264 &&
         demoUploadKbps == other.demoUploadKbps && demoProResolution == other.demoProResolution &&
         demoPaceASAP == other.demoPaceASAP;
}

bool RuntimeConfig::isOnClassicProxyPath() const {
  // Only whether a demo server URL is set matters here, not what it holds.
  if (demoServerURL) {
    return demoProMode == DemoProMode::classic;
  }
  return usesOldProxy;
}

OutputVideoPreset RuntimeConfig::capturePreset(RuntimeActiveMode mode) const {
  // Camera, disconnected and loop modes use the output preset; only pro mode has the rules below.
  if (mode != RuntimeActiveMode::pro) {
    return outputVideoPreset;
  }
  if (isOnClassicProxyPath()) {
    return proxyInputPreset;
  }
  if (demoProResolution) {
    return *demoProResolution;
  }
  // In pro mode on the new path with no demo resolution, H.264 upload gives hd (1280x720) and JPEG
  // upload gives the proxy input preset, quarterHD (640x360) by default.
  return demoUploadH264 ? OutputVideoPreset::hd : proxyInputPreset;
}

std::optional<int64_t> RuntimeConfig::proxyUploadKbps() const {
  // After this, an explicit rate wins, then the rate of the demo resolution, then the hd rate;
  // e.g. fullHD without demoUploadKbps gives 4000.
  if (isOnClassicProxyPath() || !demoUploadH264) {
    return std::nullopt;
  }
  if (demoUploadKbps) {
    return demoUploadKbps;
  }
  if (demoProResolution) {
    return uploadKbps(*demoProResolution);
  }
  return uploadKbps(OutputVideoPreset::hd);
}

std::optional<RuntimeConfig> RuntimeConfig::selectingDemoEnvironment(
    DemoEnvironment environment) const {
  // When several targets share the environment, the first in the list wins.
  for (const DemoServerTarget& target : demoServerTargets) {
    if (target.environment == environment) {
      RuntimeConfig copy = *this;
      copy.demoServerURL = target.url;
      copy.demoEnvironment = environment;
      return copy;
    }
  }
  return std::nullopt;
}

void RuntimeConfig::resolveCameraSelection(const std::vector<CameraDeviceOption>& cameras) {
  // A unique identifier already set always wins, and the legacy index then stays untouched.
  if (cameraUniqueID || cameras.empty()) {
    return;
  }
  size_t index = 0;
  if (legacyCameraIndex) {
    // The sign is checked before the unsigned cast, which would turn -1 into a huge value; with
    // three cameras, index 2 picks the third and index 3 changes nothing.
    if (*legacyCameraIndex < 0 || static_cast<uint64_t>(*legacyCameraIndex) >= cameras.size()) {
      return;
    }
    index = static_cast<size_t>(*legacyCameraIndex);
  }
  cameraUniqueID = cameras[index].uniqueID;
  // Cleared so that only the identifier describes the selection from now on.
  legacyCameraIndex.reset();
}

RuntimeConfig RuntimeConfig::resolvingCameraSelection(
    const std::vector<CameraDeviceOption>& cameras) const {
  RuntimeConfig copy = *this;
  copy.resolveCameraSelection(cameras);
  return copy;
}

Result<RuntimeConfig, RuntimeConfigError> RuntimeConfig::validated() const {
  // Normalised fields go into the copy; each check returns its error at the first failure, leaving
  // the caller's value unchanged.
  RuntimeConfig result = *this;
  // An address that does not normalise becomes empty and is then judged by validateGatewayURL
  // below.
  result.gatewayURL = normalizedGatewayURL(gatewayURL).value_or("");
  result.gatewayEmail = trimmed(gatewayEmail);
  // Quality must lie in 1..100; 0 or 101 fail here, before any line-break or URL check.
  if (outputJPEGQuality < 1 || outputJPEGQuality > 100) {
    return fail(RuntimeConfigError::invalidOutputJPEGQuality(outputJPEGQuality));
  }
  result.demoServerURL = nonEmptyTrimmed(demoServerURL);
  // Only negative indices fail; an index past the end of the camera list passes.
  if (legacyCameraIndex && *legacyCameraIndex < 0) {
    return fail(RuntimeConfigError::invalidCamera(*legacyCameraIndex));
  }
  if (containsSettingsLineBreak(result.gatewayEmail)) {
    return fail(RuntimeConfigError::lineBreakInValue("gateway_email"));
  }
  if (result.cameraUniqueID && containsSettingsLineBreak(*result.cameraUniqueID)) {
    return fail(RuntimeConfigError::lineBreakInValue("camera_unique_id"));
  }
  if (auto status = validateGatewayURL(result.gatewayURL, kGatewayURLKey); !status) {
    return fail(status.error());
  }
  if (result.demoServerURL) {
    if (auto status = validateDemoServerURL(*result.demoServerURL); !status) {
      return fail(status.error());
    }
  }
  // Target URLs are validated as stored, without the trimming applied to demoServerURL.
  for (const DemoServerTarget& target : result.demoServerTargets) {
    if (auto status = validateDemoServerURL(target.url); !status) {
      return fail(status.error());
    }
  }
  return result;
}

}  // namespace vorlane
