/*
 * Converts a UserProfile to and from JSON text. decode parses without exceptions and hands the
 * value to fromJSON, which requires an object with an integer id and a string email, and accepts
 * each name as absent, null or text. encoded serialises toJSON with invalid UTF-8 replaced.
 * displayName uses the first name, or else the local part of the email.
 */
#include <limits>

#include "app/core/stores/user_profile_store.h"

namespace vorlane {

namespace {

// Accepts signed values, unsigned values up to the int64 maximum, and whole floating values. For
// example, 7, 7u and 7.0 all give 7, while 2^63 as unsigned, 7.5, strings and booleans give none.
std::optional<int64_t> integerOf(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<uint64_t>();
    if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(unsignedValue);
  }
  if (value.is_number_float()) {
    // A whole number written with a fraction ("7.0") is still that integer.
    const double number = value.get<double>();
    // The bounds are -2^63 inclusive and 2^63 exclusive, so the cast to int64_t is defined before
    // the round-trip check. NaN fails both comparisons.
    if (number >= -9.2233720368547758e18 && number < 9.2233720368547758e18 &&
        static_cast<double>(static_cast<int64_t>(number)) == number) {
      return static_cast<int64_t>(number);
    }
  }
  return std::nullopt;
}

// Absent and null are both "no name"; any other non-string fails the whole profile.
bool optionalName(const nlohmann::json& json, const char* key, std::optional<std::string>& out) {
  auto found = json.find(key);
  if (found == json.end() || found->is_null()) {
    out.reset();
    return true;
  }
  if (!found->is_string()) {
    return false;
  }
  out = found->get<std::string>();
  return true;
}

}  // namespace

// An empty first name counts as missing. Otherwise the text between leading '@'s and the next '@'
// is returned: "ann@host" gives "ann" and "@@ann@x" gives "ann". An email that is empty or all '@'
// is returned unchanged.
std::string UserProfile::displayName() const {
  if (firstName && !firstName->empty()) {
    return *firstName;
  }
  const size_t start = email.find_first_not_of('@');
  if (start == std::string::npos) {
    return email;
  }
  const size_t end = email.find('@', start);
  return email.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Names are written only when present, so absent and null names encode alike and both decode back
// to none.
nlohmann::json UserProfile::toJSON() const {
  nlohmann::json json = nlohmann::json::object();
  json["id"] = id;
  json["email"] = email;
  if (firstName) {
    json["firstName"] = *firstName;
  }
  if (lastName) {
    json["lastName"] = *lastName;
  }
  return json;
}

std::optional<UserProfile> UserProfile::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  auto id = json.find("id");
  auto email = json.find("email");
  if (id == json.end() || email == json.end() || !email->is_string()) {
    return std::nullopt;
  }
  auto idValue = integerOf(*id);
  if (!idValue) {
    return std::nullopt;
  }
  UserProfile profile;
  profile.id = *idValue;
  profile.email = email->get<std::string>();
  if (!optionalName(json, "firstName", profile.firstName) ||
      !optionalName(json, "lastName", profile.lastName)) {
    return std::nullopt;
  }
  return profile;
}

std::string UserProfile::encoded() const {
  // Texts that are not UTF-8 are stored with replacement characters rather than failing.
  return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Malformed text yields a discarded value instead of throwing, so bad stored text reads as no
// profile.
std::optional<UserProfile> UserProfile::decode(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return std::nullopt;
  }
  return fromJSON(json);
}

}  // namespace vorlane
