#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

// The extension's identity: a small key/value file installed beside the program, one "key = value"
// per line ('#' starts a comment line). It holds the bundle identifier and the UUIDs of the device
// and its two streams.
namespace vorlane::extension {

inline constexpr std::string_view kInfoFileName = "vorlane-camera.info";
inline constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view kDeviceUUIDKey = "VorlaneDeviceUUID";
inline constexpr std::string_view kSourceUUIDKey = "VorlaneSourceUUID";
inline constexpr std::string_view kSinkUUIDKey = "VorlaneSinkUUID";

// The file is a few lines; anything larger is not ours.
inline constexpr size_t kMaxInfoFileSize = 16 * 1024;

struct ExtensionInfo {
  // None when the file has no identifier (or could not be read).
  std::optional<std::string> bundleIdentifier;
  // The three UUIDs exactly as written in the file, each checked to be a UUID.
  std::string deviceUUID;
  std::string sourceUUID;
  std::string sinkUUID;
};

enum class InfoError {
  unreadable,   // the file is missing, unreadable or too large
  missingKey,   // one of the three UUID keys is absent
  invalidUUID,  // a UUID value is not 8-4-4-4-12 hexadecimal digits
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits of either case.
bool isUUID(std::string_view text);

// The bundle identifier alone, read even when the UUIDs are broken.
std::optional<std::string> parseBundleIdentifier(std::string_view text);
Result<ExtensionInfo, InfoError> parseExtensionInfo(std::string_view text);

// The file's text, when it can be read within the size cap.
std::optional<std::string> readInfoFile(const std::filesystem::path& path);

// The info file beside the running program.
std::optional<std::filesystem::path> infoFilePath();

}  // namespace vorlane::extension
