/*
 * Converts between time points and UTC text. Formatting splits a time into calendar fields and
 * milliseconds through utcParts and gmtime_r. Parsing checks the fixed yyyy-MM-ddTHH:mm:ss layout
 * and reads an optional fraction and a Z, +HH:MM or -HH:MM zone. It then builds the time from a
 * checked calendar date.
 */
#include "platform/base/time_format.h"

#include <cstdio>
#include <ctime>

#include "platform/base/numbers.h"

namespace vorlane {

namespace {

std::tm utcParts(WallTime time, int64_t* millisOut) {
  const auto sinceEpoch = time.time_since_epoch();
  auto millis = std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count();
  // Before the epoch, the division must round down rather than toward zero: -1500 ms gives -2
  // seconds and 500 millis, so the millisecond part is never negative.
  auto seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  *millisOut = millis - static_cast<int64_t>(seconds) * 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

// Digits only, so snprintf's locale has no say.
std::string twoDigits(int value) {
  std::string text = formatInt(value);
  return text.size() < 2 ? "0" + text : text;
}

}  // namespace

std::string formatIso8601Millis(WallTime time) {
  int64_t millis = 0;
  const std::tm parts = utcParts(time, &millis);
  char buffer[96];
  // tm_year counts from 1900 and tm_mon from 0, which is why 1900 and 1 are added.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

std::string formatCompactStamp(WallTime time) {
  int64_t millis = 0;
  const std::tm parts = utcParts(time, &millis);
  // The result has the form yyyyMMdd-HHmmss with no fraction, and the year is not zero-padded.
  return formatInt(parts.tm_year + 1900) + twoDigits(parts.tm_mon + 1) + twoDigits(parts.tm_mday) +
         "-" + twoDigits(parts.tm_hour) + twoDigits(parts.tm_min) + twoDigits(parts.tm_sec);
}

std::optional<WallTime> parseIso8601(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto field = [&](size_t offset, size_t length) {
    return parseInt64(text.substr(offset, length));
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
             minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  size_t position = 19;
  int64_t nanos = 0;
  if (position < text.size() && text[position] == '.') {
    ++position;
    // Each fraction digit is worth a tenth of the one before, starting at 100 ms: ".25" gives
    // 250,000,000 ns, and digits after the ninth add nothing because scale reaches 0.
    int64_t scale = 100'000'000;
    const size_t start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      nanos += (text[position] - '0') * scale;
      scale /= 10;
      ++position;
    }
    if (position == start) {
      return std::nullopt;
    }
  }
  int64_t offsetSeconds = 0;
  const std::string_view zone = text.substr(position);
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto hours = parseInt64(zone.substr(1, 2));
    const auto minutes = parseInt64(zone.substr(4, 2));
    if (!hours || !minutes) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: "+02:00" gives 7200, so 12:00+02:00 becomes
    // 10:00Z.
    offsetSeconds = (*hours * 3600 + *minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) {
    return std::nullopt;
  }
  const auto days = std::chrono::sys_days(date);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      days.time_since_epoch() + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
      std::chrono::seconds(*second - offsetSeconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace vorlane
