/*
 * Reads the extension's info file and turns it into an ExtensionInfo. parseLines splits the text
 * into a key-to-value map, and parseBundleIdentifier and parseExtensionInfo each build that map
 * again from the same text. parseExtensionInfo then requires the three UUID keys and validates
 * their values with isUUID. readInfoFile and infoFilePath locate and load the text, capped at
 * kMaxInfoFileSize.
 */
#include "camera-extension/extension_info.h"

#include <fstream>
#include <map>

#include "platform/base/strings.h"
#include "platform/bundle/bundle.h"

namespace vorlane::extension {
namespace {

// Comment lines and lines without '=' are skipped, and the first value of a repeated key wins: "a
// = 1\na = 2" gives {a: "1"}.
std::map<std::string, std::string> parseLines(std::string_view text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  // The <= lets a last line with no trailing newline be read. Text ending in '\n' yields one extra
  // empty line, which is skipped; start then passes the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string trimmedLine = trimmed(line);
    if (trimmedLine.empty() || trimmedLine.front() == '#') {
      continue;
    }
    size_t equals = trimmedLine.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    std::string key = trimmed(std::string_view(trimmedLine).substr(0, equals));
    std::string value = trimmed(std::string_view(trimmedLine).substr(equals + 1));
    if (!key.empty() && !values.contains(key)) {
      values.emplace(std::move(key), std::move(value));
    }
  }
  return values;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isUUID(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes sit at positions 8, 13, 18 and 23, leaving 32 hexadecimal digits among the 36
    // characters.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> parseBundleIdentifier(std::string_view text) {
  auto values = parseLines(text);
  auto it = values.find(std::string(kBundleIdentifierKey));
  // A key that is present with an empty value counts as no identifier.
  if (it == values.end() || it->second.empty()) {
    return std::nullopt;
  }
  return it->second;
}

Result<ExtensionInfo, InfoError> parseExtensionInfo(std::string_view text) {
  auto values = parseLines(text);
  ExtensionInfo info;
  info.bundleIdentifier = parseBundleIdentifier(text);
  // Device, source and sink, in that order.
  std::string* targets[] = {&info.deviceUUID, &info.sourceUUID, &info.sinkUUID};
  const std::string_view keys[] = {kDeviceUUIDKey, kSourceUUIDKey, kSinkUUIDKey};
  // All three keys are checked before any value, so a missing key is reported ahead of a malformed
  // UUID.
  for (size_t i = 0; i < 3; ++i) {
    if (!values.contains(std::string(keys[i]))) {
      return fail(InfoError::missingKey);
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string& value = values.at(std::string(keys[i]));
    if (!isUUID(value)) {
      return fail(InfoError::invalidUUID);
    }
    *targets[i] = value;
  }
  return info;
}

std::optional<std::string> readInfoFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  // Asks for one byte past the cap; receiving it means the file is too large, while a file of
  // exactly 16384 bytes passes. A short read sets only the eof and fail flags, so only bad() is
  // treated as an error.
  std::string text(kMaxInfoFileSize + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto count = static_cast<size_t>(file.gcount());
  if (count > kMaxInfoFileSize || file.bad()) {
    return std::nullopt;
  }
  text.resize(count);
  return text;
}

std::optional<std::filesystem::path> infoFilePath() {
  auto executable = bundle::executablePath();
  if (!executable) {
    return std::nullopt;
  }
  return executable->parent_path() / kInfoFileName;
}

}  // namespace vorlane::extension
