#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The application's identity and resources, the values a desktop bundle would keep in its
// Info dictionary. They are compiled in by the build.
namespace vorlane::bundle {

inline constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kBuildVersionKey = "CFBundleVersion";
inline constexpr std::string_view kCameraExtensionIdentifierKey =
    "VorlaneCameraExtensionIdentifier";

// "com.vorlane.desktop".
std::string_view bundleIdentifier();
// The marketing version, from the project's version in CMake ("0.1.0").
std::string_view shortVersion();
// The build number.
std::string_view buildVersion();
// "com.vorlane.desktop.camera".
std::string_view cameraExtensionIdentifier();

// A value of the Info dictionary by key: the four keys above. The connection tunables' keys are
// looked up here too; this build ships none of them, so they read as none.
std::optional<nlohmann::json> infoValue(std::string_view key);

// The running program's real path (from /proc/self/exe).
std::optional<std::filesystem::path> executablePath();
// The prefix the project was configured to install into (CMAKE_INSTALL_PREFIX).
std::filesystem::path installPrefix();
// Resources of the installed application: <prefix>/share/vorlane, where the prefix is the parent
// of the executable's folder.
std::optional<std::filesystem::path> resourcesDirectory();
// True when the running executable lies under the configured install prefix.
bool runsFromInstalledPrefix();

}  // namespace vorlane::bundle
