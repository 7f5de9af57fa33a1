/*
 * Reads and writes the saved demo environment in user defaults and builds the start-up
 * configuration from the settings file, the launch options and that saved choice. When loading
 * fails, it falls back to the built-in defaults and pairs them with the load error.
 */
#include "app/core/config/startup_config.h"

#include "app/core/config/settings_file.h"

namespace vorlane {

std::optional<DemoEnvironment> savedDemoEnvironment(const UserDefaults& defaults) {
  const auto text = defaults.stringValue(std::string(kDemoServerEnvironmentDefaultsKey));
  if (!text) {
    return std::nullopt;
  }
  return demoEnvironmentFromRawValue(*text);
}

void saveDemoEnvironment(UserDefaults& defaults, DemoEnvironment environment) {
  defaults.set(std::string(kDemoServerEnvironmentDefaultsKey), std::string(rawValue(environment)));
}

StartupConfig loadStartupConfig(const LaunchOptions& launchOptions, const UserDefaults& defaults,
                                const std::optional<std::filesystem::path>& userSettingsFile) {
  auto loaded = RuntimeConfig::load(kSettingsFileName, userSettingsFile, launchOptions,
                                    savedDemoEnvironment(defaults));
  // On success no error is carried, so callers can test loadError alone.
  if (loaded) {
    return {std::move(loaded).value(), std::nullopt};
  }
  return {RuntimeConfig::standard(), loaded.error()};
}

}  // namespace vorlane
