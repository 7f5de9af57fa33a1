/*
 * Turns log levels and categories into their words, parses a category back from its raw value, and
 * renders an entry as a formatted line and as a size estimate. formatMetadata is shared by
 * formattedLine and entryText. displayName defers to rawValue for every category but ext, and the
 * size estimate also uses rawValue, so changing a raw value changes the written names, the parsed
 * names and the estimate together.
 */
#include "app/core/logging/log_types.h"

#include "platform/base/time_format.h"

namespace vorlane {

// Every enumerator returns inside the switch. The trailing return is reached only for a value
// outside the enum, such as static_cast<LogLevel>(9), which prints as INFO.
std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::notice:
      return "NOTICE";
    case LogLevel::warning:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::fault:
      return "FAULT";
  }
  return "INFO";
}

std::string_view rawValue(LogCategory category) {
  switch (category) {
    case LogCategory::app:
      return "app";
    case LogCategory::ui:
      return "ui";
    case LogCategory::auth:
      return "auth";
    case LogCategory::capture:
      return "capture";
    case LogCategory::proxy:
      return "proxy";
    case LogCategory::tarvel:
      return "tarvel";
    case LogCategory::pipeline:
      return "pipeline";
    case LogCategory::sink:
      return "sink";
    case LogCategory::ext:
      return "ext";
    case LogCategory::cmio:
      return "cmio";
    case LogCategory::system:
      return "system";
    case LogCategory::settings:
      return "settings";
  }
  return "app";
}

std::string_view displayName(LogCategory category) {
  return category == LogCategory::ext ? "extension" : rawValue(category);
}

// A linear scan comparing against rawValue. "ext" parses but its display name "extension" does
// not, and an empty or unknown text gives none.
std::optional<LogCategory> logCategoryFromRawValue(std::string_view raw) {
  for (LogCategory category : kAllLogCategories) {
    if (rawValue(category) == raw) {
      return category;
    }
  }
  return std::nullopt;
}

// Each pair becomes key=value, with a space before every pair but the first. So {a:1, b:2} gives
// "a=1 b=2", and an empty map gives an empty string.
std::string formatMetadata(const LogMetadata& metadata) {
  // std::map already iterates in ascending key order.
  std::string text;
  for (const auto& [key, value] : metadata) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.append(key);
    text.push_back('=');
    text.append(value);
  }
  return text;
}

std::string entryText(std::string_view message, const LogMetadata& metadata) {
  if (metadata.empty()) {
    return std::string(message);
  }
  std::string text(message);
  text.push_back(' ');
  text.append(formatMetadata(metadata));
  return text;
}

// For example, level warning, category ext, message "x" and metadata {k:v} give "<time> [WARN]
// [extension] x {k=v}".
std::string LogEntry::formattedLine() const {
  std::string line = formatIso8601Millis(timestamp);
  line.append(" [");
  line.append(levelWord(level));
  line.append("] [");
  line.append(displayName(category));
  line.append("] ");
  line.append(message);
  if (!metadata.empty()) {
    line.append(" {");
    line.append(formatMetadata(metadata));
    line.push_back('}');
  }
  return line;
}

// Worked example: message "hello" (5) in category ui (2) with the pair k=v gives 5 + 2 + 32 + (1 +
// 1 + 2) = 43. The raw category is counted here, not the display name.
int64_t LogEntry::estimatedByteSize() const {
  int64_t size = static_cast<int64_t>(message.size() + rawValue(category).size()) + 32;
  for (const auto& [key, value] : metadata) {
    size += static_cast<int64_t>(key.size() + value.size()) + 2;
  }
  return size;
}

}  // namespace vorlane
