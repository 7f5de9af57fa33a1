#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Locale-independent number parsing and printing. The UI toolkit changes LC_NUMERIC at start-up,
// so nothing below the UI may use strtod, printf("%f") or streams for numbers that are stored or
// exchanged.
namespace vorlane {

// Parses the whole text as a decimal floating-point number ("12", "-4.5", "1e3", "nan", "inf");
// one leading "+" is accepted. No surrounding white space; an empty text fails.
std::optional<double> parseDouble(std::string_view text);

// Parses the whole text as a decimal integer with an optional sign. Overflow fails.
std::optional<int64_t> parseInt64(std::string_view text);

std::string formatInt(int64_t value);
std::string formatUInt(uint64_t value);

// Shortest text that reads back as the same double ("0.5", "300", "1e+20").
std::string formatDouble(double value);

// Fixed-point text with the given number of decimals, rounded like printf("%.Nf") in the C locale.
std::string formatFixed(double value, int decimals);

}  // namespace vorlane
