/*
 * Builds the running configuration in layers: the standard() values, then the first settings file
 * found among the candidate locations, then the user's own settings file, then the launch options,
 * and finally validated(). Each later layer overrides only what it sets. Settings files go through
 * applySettings and launch options through applyLaunchOptions, and the first error from any layer
 * ends the load. A mutex-guarded static list records which files were applied. It is replaced only
 * after a successful load, so loadedSettingsPaths() reports the files behind the last good
 * configuration.
 */
#include <mutex>

#include "app/core/config/runtime_config.h"
#include "app/core/config/settings_file.h"
#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/paths/paths.h"

namespace vorlane {

namespace {

// Function-local statics are built on first use, so the mutex and the list exist before any load
// regardless of static initialisation order.
std::mutex& loadedPathsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::filesystem::path>& loadedPathsStorage() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

using Error = RuntimeConfigError;

// Step by step application of the launch options; each value trimmed, an empty one absent.
Status<Error> applyLaunchOptions(const LaunchOptions& options,
                                 std::optional<DemoEnvironment> savedDemoEnvironment,
                                 RuntimeConfig& config) {
  const auto value = [](const std::optional<std::string>& text) { return nonEmptyTrimmed(text); };

  if (auto gateway = value(options.gatewayURLOverride)) {
    config.gatewayURL = *gateway;
  }
  if (auto clientID = value(options.googleClientIDOverride)) {
    // The ID must be longer than the 27-character suffix and end with it, so the bare suffix alone
    // is rejected. An accepted ID also sets the redirect URI derived from it.
    if (clientID->size() <= kGoogleClientIDSuffix.size() ||
        !endsWith(*clientID, kGoogleClientIDSuffix)) {
      return fail(Error::invalidGoogleClientID(*clientID));
    }
    config.googleOAuth.clientID = *clientID;
    config.googleOAuth.redirectURI = googleRedirectURI(*clientID);
  }
  if (auto clientType = value(options.googleClientTypeOverride)) {
    config.googleOAuth.clientType = *clientType;
  }
  if (auto email = value(options.gatewayEmailOverride)) {
    config.gatewayEmail = *email;
  }
  // Applied whenever present, without going through the trimming step.
  if (options.selectedProxyVideoIDOverride) {
    config.selectedProxyVideoID = options.selectedProxyVideoIDOverride;
  }
  // Text that parses as an integer becomes a legacy index, anything else a unique ID, and setting
  // one clears the other. For example, "2" sets index 2, while "abc-123" sets the ID and drops any
  // index.
  if (auto camera = value(options.cameraOverride)) {
    if (auto index = parseInt64(*camera)) {
      config.legacyCameraIndex = *index;
      config.cameraUniqueID.reset();
    } else {
      config.cameraUniqueID = *camera;
      config.legacyCameraIndex.reset();
    }
  }

  // Assigned unconditionally, so an absent option clears any demo server URL from earlier layers.
  config.demoServerURL = value(options.demoServerOverride);

  // When prod or dev targets are given, the chosen target overrides the single demo server option
  // above.
  std::vector<DemoServerTarget> targets;
  if (auto prod = value(options.demoServerProdOverride)) {
    targets.push_back({DemoEnvironment::prod, *prod});
  }
  if (auto dev = value(options.demoServerDevOverride)) {
    targets.push_back({DemoEnvironment::dev, *dev});
  }
  config.demoServerTargets = targets;
  if (!targets.empty()) {
    // The environment is the --demo-env value if given, else the saved choice, else prod. If no
    // target matches it, the first target wins: with only a dev target and a saved prod choice,
    // dev is chosen.
    DemoEnvironment wanted = savedDemoEnvironment.value_or(DemoEnvironment::prod);
    if (auto environment = value(options.demoEnvOverride)) {
      // The word is lowercased before parsing, so PROD matches, but the error echoes the text as
      // typed.
      const auto parsed = demoEnvironmentFromRawValue(asciiLowercased(*environment));
      if (!parsed) {
        return fail(Error::invalidDemoEnvironment(*environment));
      }
      wanted = *parsed;
    }
    const DemoServerTarget* chosen = &targets.front();
    for (const DemoServerTarget& target : targets) {
      if (target.environment == wanted) {
        chosen = &target;
        break;
      }
    }
    config.demoServerURL = chosen->url;
    config.demoEnvironment = chosen->environment;
  }

  if (auto mode = value(options.demoProModeOverride)) {
    const auto parsed = demoProModeFromRawValue(asciiLowercased(*mode));
    if (!parsed) {
      return fail(Error::invalidDemoProMode(*mode));
    }
    config.demoProMode = *parsed;
  }
  // The pin, upload, bit-rate and resolution options take effect only when a demo server URL ended
  // up set. Without one they are ignored, even when malformed.
  if (config.demoServerURL) {
    if (auto pinText = value(options.demoServerPinOverride)) {
      const auto pin = parseCertificatePin(*pinText);
      if (!pin) {
        return fail(Error::invalidDemoServerPin());
      }
      config.demoServerPin = *pin;
    }
  }
  if (auto autostart = value(options.demoAutostartOverride)) {
    const auto parsed = demoAutostartFromRawValue(asciiLowercased(*autostart));
    if (!parsed) {
      return fail(Error::invalidDemoAutostart(*autostart));
    }
    config.demoAutostart = *parsed;
  }
  if (config.demoServerURL) {
    if (auto upload = value(options.demoUploadOverride)) {
      const std::string word = asciiLowercased(*upload);
      if (word != "jpeg" && word != "h264") {
        return fail(Error::invalidDemoUpload(*upload));
      }
      config.demoUploadH264 = word == "h264";
    }
    if (auto kbpsText = value(options.demoUploadKbpsOverride)) {
      const auto kbps = parseInt64(*kbpsText);
      // Bounds are inclusive: 200 and 20000 pass, while 199 fails and the raw text goes into the
      // error.
      if (!kbps || *kbps < 200 || *kbps > 20000) {
        return fail(Error::invalidDemoUpload(*kbpsText));
      }
      config.demoUploadKbps = *kbps;
    }
    if (auto resolution = value(options.demoProResolutionOverride)) {
      const auto preset = parsePreset(*resolution);
      if (!preset) {
        return fail(Error::invalidDemoUpload(*resolution));
      }
      config.demoProResolution = *preset;
    }
  }
  if (auto pace = value(options.demoPaceOverride)) {
    const std::string word = asciiLowercased(*pace);
    if (word != "asap" && word != "deadline") {
      return fail(Error::invalidDemoPace(*pace));
    }
    // The other accepted word, deadline, sets this to false.
    config.demoPaceASAP = word == "asap";
  }
  return {};
}

}  // namespace

// Empty when the platform gives no application support folder; load then skips the user file and
// saveUserSettings reports noUserSettingsFile.
std::optional<std::filesystem::path> RuntimeConfig::userSettingsFileURL() {
  const auto folder = paths::applicationSupportDirectory();
  if (!folder) {
    return std::nullopt;
  }
  return *folder / kSettingsFileName;
}

// Returns a copy taken under the lock, so a caller never sees the list half replaced by a load.
std::vector<std::filesystem::path> RuntimeConfig::loadedSettingsPaths() {
  std::lock_guard lock(loadedPathsMutex());
  return loadedPathsStorage();
}

Result<RuntimeConfig, RuntimeConfigError> RuntimeConfig::load(
    std::string_view settingsFileName, const std::optional<std::filesystem::path>& userSettingsFile,
    const LaunchOptions& launchOptions, std::optional<DemoEnvironment> savedDemoEnvironment) {
  RuntimeConfig config = standard();
  std::vector<std::filesystem::path> applied;

  // Only the first candidate with a non-empty map is applied; later candidates are not merged in.
  const FoundSettingsFile first =
      firstSettingsFile(settingsFileCandidates(settingsFileName, launchOptions.programPath));
  if (first.path) {
    applied.push_back(*first.path);
    if (auto status = applySettings(first.settings, config); !status) {
      return fail(status.error());
    }
  }

  bool userFileUnreadable = false;
  // An explicit path replaces the default location. The user file is applied after the first file,
  // so its keys win.
  if (const auto userFile = userSettingsFile ? userSettingsFile : userSettingsFileURL()) {
    const SettingsFileContents userSettings = readSettingsFileContents(*userFile);
    // Remembered while loading continues, so the origin can mark that the user file exists but
    // could not be used.
    userFileUnreadable = userSettings.existsButUnreadable;
    if (!userSettings.settings.empty()) {
      applied.push_back(*userFile);
      if (auto status = applySettings(userSettings.settings, config); !status) {
        return fail(status.error());
      }
    }
  }

  if (auto status = applyLaunchOptions(launchOptions, savedDemoEnvironment, config); !status) {
    return fail(status.error());
  }

  // Validation runs on the merged result, so its checks see the final value of every key after all
  // layers.
  auto validated = config.validated();
  if (!validated) {
    return fail(validated.error());
  }
  RuntimeConfig result = std::move(validated).value();
  result.origin_ = userFileUnreadable ? RuntimeConfigOrigin::loadedWithUnreadableUserFile
                                      : RuntimeConfigOrigin::loaded;
  {
    std::lock_guard lock(loadedPathsMutex());
    // The applied paths are published only after every step succeeded; a failed load leaves the
    // previous list in place.
    loadedPathsStorage() = std::move(applied);
  }
  return result;
}

}  // namespace vorlane
