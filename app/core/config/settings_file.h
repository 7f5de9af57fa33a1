#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config/runtime_config.h"
#include "platform/base/result.h"

// The plain-text settings files: "key: value" lines.
namespace vorlane {

using SettingsMap = std::map<std::string, std::string>;

// Settings files larger than this are not read (they count as empty).
inline constexpr size_t kSettingsFileSizeLimit = 1024 * 1024;

// The file name of every settings file.
inline constexpr std::string_view kSettingsFileName = "settings.txt";

// The line breaks settings files are split at: LF, VT, FF, CR, U+0085, U+2028 and U+2029.
bool isSettingsLineBreak(char32_t codePoint);

// Whether the text holds a settings line break (invalid UTF-8 bytes are passed over): a value
// holding one would be read back as two lines, the second one a key of its own.
bool containsSettingsLineBreak(std::string_view text);

// Splits the text at every line break (LF, CR, CRLF, VT, FF, U+0085, U+2028, U+2029); each
// trimmed line that has a ":" gives a key (the trimmed text before the first ":", ASCII-lowered)
// and a value (the trimmed rest). A later line replaces an earlier value of the same key.
SettingsMap parseSettingsText(std::string_view text);

// The map of a file; empty when the file cannot be read, is too large or is not UTF-8.
SettingsMap readSettingsFile(const std::filesystem::path& file);

// The same reading, telling a missing file apart from one that exists but could not be used
// (unreadable, too large, not UTF-8): rewriting the latter would lose what the user wrote.
struct SettingsFileContents {
  SettingsMap settings;
  bool existsButUnreadable = false;
};
SettingsFileContents readSettingsFileContents(const std::filesystem::path& file);

// Where a settings file is looked for, in order: the given name as a path (unless blank),
// settings.txt in the application's resources folder, in the working directory, and beside the
// program. Duplicates are dropped.
std::vector<std::filesystem::path> settingsFileCandidates(
    std::string_view fileName, const std::optional<std::string>& programPath);

// The first candidate whose map is not empty, with its path; else an empty map and no path.
struct FoundSettingsFile {
  SettingsMap settings;
  std::optional<std::filesystem::path> path;
};
FoundSettingsFile firstSettingsFile(const std::vector<std::filesystem::path>& candidates);

// Applies the settings keys to the configuration; the first bad value ends with its error.
Status<RuntimeConfigError> applySettings(const SettingsMap& settings, RuntimeConfig& config);

// An optional sign and decimal digits within the signed 64-bit range; nothing else.
std::optional<int64_t> parseSettingsInteger(std::string_view text);
// "1", "true", "yes", "on", "y" (after trimming, any case) are true; every other word is false.
bool parseBool(std::string_view text);
// The lenient preset words: fullhd/fhd/1080p/1920x1080, hd/720p/1280x720,
// halfhd/half_hd/960x540, quarterhd/quarter_hd/640x360 (after trimming, any case).
std::optional<OutputVideoPreset> parsePreset(std::string_view text);

}  // namespace vorlane
