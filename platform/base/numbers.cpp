/*
 * Parses and prints numbers through std::from_chars and std::to_chars, which ignore the locale.
 * Both parsers share one template that requires the whole text to be consumed. The fixed-point
 * printer falls back to the shortest form when to_chars reports an error.
 */
#include "platform/base/numbers.h"

#include <array>
#include <charconv>
#include <cmath>

namespace vorlane {

namespace {

// The whole text as one number: std::from_chars's grammar after at most one leading "+" (which
// must not be followed by "-"), nothing before or after.
template <typename T>
std::optional<T> parseWhole(std::string_view text) {
  // from_chars does not accept a leading "+", so it is stripped here; "+-5" is refused so that a
  // second sign cannot get through.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  if (text.empty()) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse such as "12abc" stops at 'a' without an error, so the end-pointer test turns
  // it into a failure; out-of-range values fail through the error code.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) {
  return parseWhole<double>(text);
}

std::optional<int64_t> parseInt64(std::string_view text) {
  return parseWhole<int64_t>(text);
}

std::string formatInt(int64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string formatUInt(uint64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string formatDouble(double value) {
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string formatFixed(double value, int decimals) {
  std::array<char, 352> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    return formatDouble(value);
  }
  return std::string(buffer.data(), result.ptr);
}

}  // namespace vorlane
