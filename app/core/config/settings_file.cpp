/*
 * Reads and interprets the plain-text settings files. Text is split into lines at every Unicode
 * line break, and each line with a colon becomes a key and value in a sorted map. applySettings
 * then copies the recognised keys onto a RuntimeConfig, converting integers, booleans and preset
 * words. Candidate locations are gathered in priority order without duplicates, and
 * firstSettingsFile takes the first whose parsed map is not empty. Unreadable, oversized or
 * non-UTF-8 files yield an empty map, and readSettingsFileContents also reports whether such a
 * file exists.
 */
#include "app/core/config/settings_file.h"

#include <algorithm>
#include <system_error>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"

namespace vorlane {

bool isSettingsLineBreak(char32_t codePoint) {
  switch (codePoint) {
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Walks one code point at a time. A byte that decodeUtf8 cannot decode (length 0) is skipped on
// its own, so a break after bad bytes is still found.
bool containsSettingsLineBreak(std::string_view text) {
  for (size_t offset = 0; offset < text.size();) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      ++offset;
      continue;
    }
    if (isSettingsLineBreak(decoded.codePoint)) {
      return true;
    }
    offset += decoded.length;
  }
  return false;
}

namespace {

// Splits at each break code point. CRLF yields an empty line between CR and LF, which the parser
// drops because it has no colon. Text ending in a break yields a final empty line, and empty text
// yields one empty line.
std::vector<std::string_view> settingsLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t offset = 0;
  while (offset < text.size()) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    // An undecodable byte advances by one, so the loop always moves forward.
    const size_t length = decoded.length == 0 ? 1 : decoded.length;
    if (decoded.length != 0 && isSettingsLineBreak(decoded.codePoint)) {
      lines.push_back(text.substr(start, offset - start));
      start = offset + length;
    }
    offset += length;
  }
  lines.push_back(text.substr(start));
  return lines;
}

void appendUnique(std::vector<std::filesystem::path>& candidates, std::filesystem::path path) {
  if (path.empty()) {
    return;
  }
  // Paths are compared after lexical normalisation, so ./settings.txt and settings.txt count as
  // one. The file system is not consulted, and the first spelling is the one kept.
  const std::filesystem::path normal = path.lexically_normal();
  const bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const auto& existing) {
    return existing.lexically_normal() == normal;
  });
  if (!seen) {
    candidates.push_back(std::move(path));
  }
}

std::optional<std::string> nonEmptyValue(const SettingsMap& settings, const std::string& key) {
  const auto found = settings.find(key);
  if (found == settings.end()) {
    return std::nullopt;
  }
  // A key that is present but blank after trimming counts as absent, so a line "camera_id:" keeps
  // the earlier value.
  return nonEmptyTrimmed(found->second);
}

}  // namespace

SettingsMap parseSettingsText(std::string_view text) {
  SettingsMap settings;
  for (const std::string_view rawLine : settingsLines(text)) {
    const std::string line = trimmed(rawLine);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) {
      continue;
    }
    std::string key = asciiLowercased(trimmed(std::string_view(line).substr(0, colon)));
    // A later line overwrites an earlier one with the same lowercased key: "Camera_ID: 1" followed
    // by "camera_id: 2" leaves 2.
    settings[std::move(key)] = trimmed(std::string_view(line).substr(colon + 1));
  }
  return settings;
}

SettingsMap readSettingsFile(const std::filesystem::path& file) {
  return readSettingsFileContents(file).settings;
}

SettingsFileContents readSettingsFileContents(const std::filesystem::path& file) {
  const std::optional<std::string> contents = paths::readFile(file, kSettingsFileSizeLimit);
  // Read failures, files over the size limit and invalid UTF-8 all land here. Existence is checked
  // separately so that a missing file is not reported as unreadable.
  if (!contents || !isValidUtf8(*contents)) {
    std::error_code error;
    // An existence check that itself fails counts as a missing file.
    const bool exists = std::filesystem::exists(file, error) && !error;
    return {{}, exists};
  }
  return {parseSettingsText(*contents), false};
}

std::vector<std::filesystem::path> settingsFileCandidates(
    std::string_view fileName, const std::optional<std::string>& programPath) {
  std::vector<std::filesystem::path> candidates;
  const std::string name = trimmed(fileName);
  // The given name is tried first; when it is relative, it is resolved against the working
  // directory.
  if (!name.empty()) {
    appendUnique(candidates, std::filesystem::path(name));
  }
  std::error_code error;
  // Error codes keep these file system queries from throwing; a failed query only skips that
  // candidate.
  if (const auto resources = bundle::resourcesDirectory();
      resources && std::filesystem::is_directory(*resources, error)) {
    appendUnique(candidates, *resources / kSettingsFileName);
  }
  if (const auto workingDirectory = std::filesystem::current_path(error); !error) {
    appendUnique(candidates, workingDirectory / kSettingsFileName);
  }
  if (programPath && !programPath->empty()) {
    // Only the program's folder is used; a bare program name has no folder and adds no candidate.
    const std::filesystem::path folder = std::filesystem::path(*programPath).parent_path();
    if (!folder.empty()) {
      appendUnique(candidates, folder / kSettingsFileName);
    }
  }
  return candidates;
}

FoundSettingsFile firstSettingsFile(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    SettingsMap settings = readSettingsFile(candidate);
    // A file that exists but has no key lines is passed over like a missing one.
    if (!settings.empty()) {
      return {std::move(settings), candidate};
    }
  }
  return {};
}

std::optional<int64_t> parseSettingsInteger(std::string_view text) {
  return parseInt64(text);
}

bool parseBool(std::string_view text) {
  const std::string word = asciiLowercased(trimmed(text));
  // Any other word, including a typo, reads as false rather than raising an error.
  return word == "1" || word == "true" || word == "yes" || word == "on" || word == "y";
}

std::optional<OutputVideoPreset> parsePreset(std::string_view text) {
  const std::string word = asciiLowercased(trimmed(text));
  if (word == "fullhd" || word == "fhd" || word == "1080p" || word == "1920x1080") {
    return OutputVideoPreset::fullHD;
  }
  if (word == "hd" || word == "720p" || word == "1280x720") {
    return OutputVideoPreset::hd;
  }
  if (word == "halfhd" || word == "half_hd" || word == "960x540") {
    return OutputVideoPreset::halfHD;
  }
  if (word == "quarterhd" || word == "quarter_hd" || word == "640x360") {
    return OutputVideoPreset::quarterHD;
  }
  return std::nullopt;
}

Status<RuntimeConfigError> applySettings(const SettingsMap& settings, RuntimeConfig& config) {
  if (auto email = nonEmptyValue(settings, "gateway_email")) {
    config.gatewayEmail = *email;
  }
  const auto uniqueID = nonEmptyValue(settings, "camera_unique_id");
  // camera_unique_id wins over camera_id in the same map; camera_id is then not parsed at all.
  if (uniqueID) {
    config.cameraUniqueID = *uniqueID;
    config.legacyCameraIndex.reset();
  } else if (auto index = nonEmptyValue(settings, "camera_id")) {
    const auto parsed = parseSettingsInteger(*index);
    if (!parsed) {
      return fail(RuntimeConfigError::invalidInteger("camera_id"));
    }
    config.legacyCameraIndex = *parsed;
    config.cameraUniqueID.reset();
  }
  if (auto videoID = nonEmptyValue(settings, "proxy_video_id")) {
    const auto parsed = parseSettingsInteger(*videoID);
    if (!parsed) {
      return fail(RuntimeConfigError::invalidInteger("proxy_video_id"));
    }
    config.selectedProxyVideoID = *parsed;
  }
  if (auto value = nonEmptyValue(settings, "developer_fps_profiling_enabled")) {
    config.developerFPSProfilingEnabled = parseBool(*value);
  }
  // Both preset keys share one loop through pointers to members; the key string goes into the
  // error so the message names which one was bad.
  for (const auto& [key, field] : {std::pair<const char*, OutputVideoPreset RuntimeConfig::*>{
                                       "output_preset", &RuntimeConfig::outputVideoPreset},
                                   std::pair<const char*, OutputVideoPreset RuntimeConfig::*>{
                                       "proxy_input_preset", &RuntimeConfig::proxyInputPreset}}) {
    if (auto value = nonEmptyValue(settings, key)) {
      const auto preset = parsePreset(*value);
      if (!preset) {
        return fail(RuntimeConfigError::invalidOutputPreset(key, *value));
      }
      config.*field = *preset;
    }
  }
  if (auto value = nonEmptyValue(settings, "output_jpeg_quality")) {
    const auto parsed = parseSettingsInteger(*value);
    if (!parsed) {
      return fail(RuntimeConfigError::invalidInteger("output_jpeg_quality"));
    }
    // No range check happens here; any value within the signed 64-bit range is stored.
    config.outputJPEGQuality = *parsed;
  }
  if (auto value = nonEmptyValue(settings, "client_mediapipe_enabled")) {
    config.clientMediaPipeEnabled = parseBool(*value);
  }
  if (auto value = nonEmptyValue(settings, "old_proxy_enabled")) {
    config.usesOldProxy = parseBool(*value);
  }
  return {};
}

}  // namespace vorlane
