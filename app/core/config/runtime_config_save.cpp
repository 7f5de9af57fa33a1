/*
 * Writes the user-facing choices of a configuration back to the user settings file.
 * saveUserSettings first validates the configuration and refuses to touch a user file that existed
 * but could not be loaded. It then resolves the target path, makes sure its folder exists, and
 * writes the text from userSettingsText in one atomic step with owner-only permissions.
 */
#include "app/core/config/runtime_config.h"
#include "app/core/config/settings_file.h"
#include "app/core/logging/log_center.h"
#include "platform/base/numbers.h"
#include "platform/paths/paths.h"

namespace vorlane {

namespace {

std::string boolWord(bool value) {
  return value ? "true" : "false";
}

// The user-facing choices, one "key: value" line each, in a fixed order.
std::string userSettingsText(const RuntimeConfig& config,
                             const std::filesystem::path& existingFile) {
  std::vector<std::string> lines;
  lines.push_back("gateway_email: " + config.gatewayEmail);
  // The unique ID takes precedence; the legacy index is written only when no unique ID is set, and
  // neither line appears when both are absent.
  if (config.cameraUniqueID) {
    lines.push_back("camera_unique_id: " + *config.cameraUniqueID);
  } else if (config.legacyCameraIndex) {
    lines.push_back("camera_id: " + formatInt(*config.legacyCameraIndex));
  }
  if (config.demoServerURL) {
    // A choice made against a demo server is not the user's gateway choice: keep the one on
    // file so it survives a run against a demo server.
    const SettingsMap existing = readSettingsFile(existingFile);
    // Only a value on file that still parses as an integer is carried over; a malformed one is
    // dropped from the rewritten file.
    if (const auto found = existing.find("proxy_video_id"); found != existing.end()) {
      if (const auto videoID = parseSettingsInteger(found->second)) {
        lines.push_back("proxy_video_id: " + formatInt(*videoID));
      }
    }
  } else if (config.selectedProxyVideoID) {
    lines.push_back("proxy_video_id: " + formatInt(*config.selectedProxyVideoID));
  }
  lines.push_back("developer_fps_profiling_enabled: " +
                  boolWord(config.developerFPSProfilingEnabled));
  lines.push_back("output_preset: " + std::string(rawValue(config.outputVideoPreset)));
  lines.push_back("proxy_input_preset: " + std::string(rawValue(config.proxyInputPreset)));
  lines.push_back("output_jpeg_quality: " + formatInt(config.outputJPEGQuality));
  lines.push_back("client_mediapipe_enabled: " + boolWord(config.clientMediaPipeEnabled));
  lines.push_back("old_proxy_enabled: " + boolWord(config.usesOldProxy));

  // Lines are joined with single LF separators and no trailing newline.
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += lines[i];
  }
  return text;
}

}  // namespace

Result<SettingsSaveOutcome, SettingsSaveError> RuntimeConfig::saveUserSettings(
    const std::optional<std::filesystem::path>& target) const {
  // The text is built from the validated copy, not from this object.
  auto validatedConfig = validated();
  if (!validatedConfig) {
    return fail(SettingsSaveError::validation(validatedConfig.error()));
  }
  // Returns a success outcome rather than an error, so callers can tell the file was left alone on
  // purpose.
  if (!mayRewriteUserSettings()) {
    log(LogLevel::notice, LogCategory::settings,
        "settings not saved: the user settings file did not load, so it is kept as it is");
    return SettingsSaveOutcome::keptUnloadedUserFile;
  }
  const auto file = target ? target : userSettingsFileURL();
  if (!file) {
    return SettingsSaveOutcome::noUserSettingsFile;
  }
  const std::filesystem::path folder = file->parent_path();
  // A bare file name has an empty parent folder and needs no folder created.
  if (!folder.empty() && !paths::ensurePrivateDirectory(folder)) {
    return fail(SettingsSaveError::fileSystem("cannot create the folder " + folder.string()));
  }
  const std::string text = userSettingsText(validatedConfig.value(), *file);
  // Mode 0600 makes the file readable and writable by its owner only; a returned string describes
  // the write failure.
  if (auto error = paths::writeFileAtomically(*file, text, 0600)) {
    return fail(SettingsSaveError::fileSystem(*error));
  }
  return SettingsSaveOutcome::written;
}

}  // namespace vorlane
