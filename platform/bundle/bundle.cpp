/*
 * Answers identity and location questions from values fixed at build time. The identity getters
 * return compiled-in macros, and infoValue maps the four known keys onto them as JSON strings.
 * resourcesDirectory and runsFromInstalledPrefix both start from executablePath, so both give up
 * when /proc/self/exe cannot be read.
 */
#include "platform/bundle/bundle.h"

#include <unistd.h>

#include <climits>

namespace vorlane::bundle {

std::string_view bundleIdentifier() {
  return VORLANE_BUNDLE_IDENTIFIER;
}
std::string_view shortVersion() {
  return VORLANE_SHORT_VERSION;
}
std::string_view buildVersion() {
  return VORLANE_BUILD_VERSION;
}
std::string_view cameraExtensionIdentifier() {
  return VORLANE_EXTENSION_IDENTIFIER;
}

// Keys must match exactly; every other key yields nullopt rather than a JSON null.
std::optional<nlohmann::json> infoValue(std::string_view key) {
  if (key == kBundleIdentifierKey) {
    return std::string(bundleIdentifier());
  }
  if (key == kShortVersionKey) {
    return std::string(shortVersion());
  }
  if (key == kBuildVersionKey) {
    return std::string(buildVersion());
  }
  if (key == kCameraExtensionIdentifierKey) {
    return std::string(cameraExtensionIdentifier());
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> executablePath() {
  char buffer[PATH_MAX];
  // readlink does not terminate the text, so the returned length delimits the path.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) {
    return std::nullopt;
  }
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(length)));
}

std::filesystem::path installPrefix() {
  return VORLANE_INSTALL_PREFIX;
}

std::optional<std::filesystem::path> resourcesDirectory() {
  auto executable = executablePath();
  if (!executable) {
    return std::nullopt;
  }
  // For /opt/app/bin/prog, two parent_path steps give /opt/app, so this yields
  // /opt/app/share/vorlane.
  return executable->parent_path().parent_path() / "share" / "vorlane";
}

bool runsFromInstalledPrefix() {
  auto executable = executablePath();
  if (!executable) {
    return false;
  }
  std::error_code error;
  const auto prefix = std::filesystem::weakly_canonical(installPrefix(), error);
  if (error) {
    return false;
  }
  // A path outside the prefix begins with "..", and an unrelatable one comes back empty; both read
  // as not installed.
  const auto relative = executable->lexically_relative(prefix);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace vorlane::bundle
