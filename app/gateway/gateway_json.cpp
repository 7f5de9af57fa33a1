/*
 * Parses and writes JSON from outside without throwing, and reads typed members for decoders that
 * share one `ok` flag across many reads and check it once at the end.
 */
#include "app/gateway/gateway_json.h"

#include <cmath>

#include "platform/base/json_scan.h"

namespace vorlane::gateway_json {

std::optional<nlohmann::json> parse(std::string_view text) {
  // The nesting scan runs before nlohmann parses, so deeply nested input never reaches the
  // recursive parser.
  if (!jsonNestingWithin(text, kMaxNesting)) {
    return std::nullopt;
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> dump(const nlohmann::json& value) {
  try {
    // The strict handler throws on invalid UTF-8, which this turns into none.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string requiredString(const nlohmann::json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

int64_t requiredInteger(const nlohmann::json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end()) {
    ok = false;
    return 0;
  }
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 2^63, would not fit int64_t, so it fails the
    // decode.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      ok = false;
      return 0;
    }
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    // A whole number written with a fraction ("3.0") still reads as an integer.
    double value = it->get<double>();
    // The ±9.2e18 bound stays below 2^63 (about 9.22e18), so the cast cannot overflow; 3.0 gives
    // 3, while 3.5, NaN or infinity fall through to failure.
    if (std::isfinite(value) && std::floor(value) == value && value >= -9.2e18 && value <= 9.2e18) {
      return static_cast<int64_t>(value);
    }
  }
  ok = false;
  return 0;
}

}  // namespace vorlane::gateway_json
