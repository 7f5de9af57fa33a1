#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane {

using WallTime = std::chrono::system_clock::time_point;

// ISO 8601 internet date-time in UTC with three fractional digits: "2026-12-16T05:30:15.123Z".
std::string formatIso8601Millis(WallTime time);

// Reads the form above, with or without fractional seconds (any number of digits), "Z" or a
// numeric offset ("+01:00").
std::optional<WallTime> parseIso8601(std::string_view text);

// Compact local-free stamp "yyyyMMdd-HHmmss" in UTC, used for export folder names.
std::string formatCompactStamp(WallTime time);

}  // namespace vorlane
