#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/config/launch_options.h"
#include "app/core/config/runtime_config.h"
#include "platform/defaults/user_defaults.h"

namespace vorlane {

// The user-defaults key of the demo environment the user last chose.
inline constexpr std::string_view kDemoServerEnvironmentDefaultsKey = "demoServerEnvironment";

// The saved demo environment: the text under kDemoServerEnvironmentDefaultsKey read by exact raw
// value; none for any other value or none.
std::optional<DemoEnvironment> savedDemoEnvironment(const UserDefaults& defaults);
void saveDemoEnvironment(UserDefaults& defaults, DemoEnvironment environment);

// The configuration a start-up path works with: the loaded one, or, when loading failed, the
// built-in defaults (without the launch options) together with the error to show. The fallback
// keeps the origin builtInDefaults, so saving it never replaces the user's settings file.
struct StartupConfig {
  RuntimeConfig config;
  std::optional<RuntimeConfigError> loadError;
};

// Loads "settings.txt" with the saved demo environment of `defaults`.
StartupConfig loadStartupConfig(
    const LaunchOptions& launchOptions, const UserDefaults& defaults,
    const std::optional<std::filesystem::path>& userSettingsFile = std::nullopt);

}  // namespace vorlane
