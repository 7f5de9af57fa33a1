#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane {

enum class LogLevel : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

inline constexpr LogLevel kAllLogLevels[] = {LogLevel::debug,   LogLevel::info,  LogLevel::notice,
                                             LogLevel::warning, LogLevel::error, LogLevel::fault};

// Level words of formatted lines: "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
std::string_view levelWord(LogLevel level);

enum class LogCategory {
  app,
  ui,
  auth,
  capture,
  proxy,
  tarvel,
  pipeline,
  sink,
  ext,
  cmio,
  system,
  settings,
};

inline constexpr LogCategory kAllLogCategories[] = {
    LogCategory::app,   LogCategory::ui,     LogCategory::auth,     LogCategory::capture,
    LogCategory::proxy, LogCategory::tarvel, LogCategory::pipeline, LogCategory::sink,
    LogCategory::ext,   LogCategory::cmio,   LogCategory::system,   LogCategory::settings};

// The raw value: the case name ("ext" for ext).
std::string_view rawValue(LogCategory category);
// The name written to the journal and the log file and shown in the windows: the raw value,
// except "extension" for ext.
std::string_view displayName(LogCategory category);
// Exactly the twelve raw values, case-sensitive; "extension" is not one.
std::optional<LogCategory> logCategoryFromRawValue(std::string_view raw);

using LogMetadata = std::map<std::string, std::string>;
using LogTimestamp = std::chrono::system_clock::time_point;

struct LogEntry {
  std::string id;  // UUID
  LogTimestamp timestamp;
  LogLevel level = LogLevel::info;
  LogCategory category = LogCategory::app;
  std::string message;
  bool userVisible = false;
  LogMetadata metadata;

  bool operator==(const LogEntry&) const = default;

  // "<ISO 8601 time> [LEVEL] [category] message {k=v k=v}" (braces only with metadata).
  std::string formattedLine() const;
  // The store's size estimate: message + raw category + 32 + (key + value + 2) per pair.
  int64_t estimatedByteSize() const;
};

// Metadata pairs sorted by key, printed "k=v" and joined by one space; nothing is escaped.
std::string formatMetadata(const LogMetadata& metadata);

// The message alone, or the message, one space and the metadata pairs.
std::string entryText(std::string_view message, const LogMetadata& metadata);

}  // namespace vorlane
