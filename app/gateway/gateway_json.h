#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

// JSON helpers of the gateway client for text that comes from outside.
namespace vorlane::gateway_json {

// Deeper nesting than this is refused before parsing, so no recursive walk can exhaust the
// stack.
inline constexpr int kMaxNesting = 128;

// The parsed value, or none when the text is not JSON (or nests too deeply).
std::optional<nlohmann::json> parse(std::string_view text);
inline std::optional<nlohmann::json> parse(const Bytes& body) {
  return parse(textOf(body));
}

// Compact text; none when a string is not valid UTF-8.
std::optional<std::string> dump(const nlohmann::json& value);

// Optional members as a default decoder reads them: absent or null gives none; present with
// another type makes the whole decode fail (`ok` becomes false).
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key, bool& ok);
// A required string member; a missing or mistyped one makes the decode fail.
std::string requiredString(const nlohmann::json& object, const char* key, bool& ok);
// A required integer member (a JSON number without fraction that fits 64 bits).
int64_t requiredInteger(const nlohmann::json& object, const char* key, bool& ok);

}  // namespace vorlane::gateway_json
