/*
 * Converts between gateway HTTP messages and app values. Response bodies are parsed through
 * gateway_json helpers that share one ok flag, so a single bad field rejects the whole value.
 * Request bodies are built either as JSON objects or as a single-part multipart form. Failed
 * statuses are mapped to authentication errors by three per-endpoint functions that share the 409,
 * 429 and message rules, and gatewayErrorMessage chooses among the error body shapes before
 * falling back to a status text. exchangeSecrets and redactedErrorBody work as a pair: the first
 * gathers the secrets a request and its tokens carry, and the second removes them from an error
 * body.
 */
#include "app/gateway/gateway_wire.h"

#include <algorithm>
#include <cmath>

#include "app/gateway/gateway_json.h"
#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

// The structured error code that each status mapper below turns into
// emailRegisteredWithOtherMethod on a 409.
constexpr std::string_view kOtherMethodCode = "email_registered_with_other_method";

struct Civil {
  int year = 0;
  int month = 0;
  int day = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(Civil date) {
  // Example: for 1970-01-01, y is 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080. Then 4 *
  // 146097 + 135080 equals the subtracted offset, so the result is 0.
  int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (date.month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Accepts only ASCII digits, with no sign and no spaces; an empty text gives nullopt.
std::optional<int> digits(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// "EEE, dd MMM yyyy HH:mm:ss z" with the zone GMT (or UTC), in the POSIX locale.
std::optional<int64_t> parseHttpDateSeconds(std::string_view text) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Exactly six space-separated fields are needed: the day name with its comma, the day, the
  // month, the year, the clock and the zone.
  auto parts = split(text, ' ');
  if (parts.size() != 6) {
    return std::nullopt;
  }
  const std::string& dayName = parts[0];
  // The day name must be three letters plus a comma and be one of the seven names. It is not
  // checked against the date itself.
  if (dayName.size() != 4 || dayName.back() != ',' ||
      std::find(std::begin(kDays), std::end(kDays), std::string_view(dayName).substr(0, 3)) ==
          std::end(kDays)) {
    return std::nullopt;
  }
  auto day = digits(parts[1]);
  auto month = std::find(std::begin(kMonths), std::end(kMonths), parts[2]);
  auto year = parts[3].size() == 4 ? digits(parts[3]) : std::nullopt;
  auto clock = split(parts[4], ':');
  // The day may have one or two digits, and the year must have exactly four.
  if (!day || parts[1].size() > 2 || month == std::end(kMonths) || !year || clock.size() != 3) {
    return std::nullopt;
  }
  auto hour = clock[0].size() == 2 ? digits(clock[0]) : std::nullopt;
  auto minute = clock[1].size() == 2 ? digits(clock[1]) : std::nullopt;
  auto second = clock[2].size() == 2 ? digits(clock[2]) : std::nullopt;
  // Each clock field must have two digits, and a second of 60 is accepted.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  if (parts[5] != "GMT" && parts[5] != "UTC") {
    return std::nullopt;
  }
  const int monthNumber = static_cast<int>(month - std::begin(kMonths)) + 1;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against each month's longest length, which is 29 for February in every
  // year.
  if (*day < 1 || *day > kMonthDays[monthNumber - 1]) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil({*year, monthNumber, *day});
  // Example: a clock of 01:02:03 on the epoch day gives 0 * 86400 + 3600 + 120 + 3 = 3723.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool isControl(char32_t c) {
  // Covers the C0 range, DEL and the C1 range, so CR, LF and tab all count as controls.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

GatewayResult<UserProfile> userProfileFromBody(const Bytes& body) {
  auto invalid = [] {
    return fail(GatewayFailure(GatewayAuthError::invalidResponse("invalid profile response")));
  };
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  if (!json || !json->is_object()) {
    return invalid();
  }
  // One ok flag is shared by all four reads, so any missing or mistyped required field fails the
  // whole profile. The names are optional, and an empty email is refused as well.
  bool ok = true;
  UserProfile profile;
  profile.id = gateway_json::requiredInteger(*json, "id", ok);
  profile.email = gateway_json::requiredString(*json, "email", ok);
  profile.firstName = gateway_json::optionalString(*json, "first_name", ok);
  profile.lastName = gateway_json::optionalString(*json, "last_name", ok);
  if (!ok || profile.email.empty()) {
    return invalid();
  }
  return profile;
}

std::optional<UploadedVideoSummary> uploadedVideoSummaryFromBody(const Bytes& body) {
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  // Every field is required; any failure gives nullopt, with no reason carried.
  bool ok = true;
  UploadedVideoSummary summary;
  summary.id = gateway_json::requiredInteger(*json, "id", ok);
  summary.original_file_name = gateway_json::requiredString(*json, "original_file_name", ok);
  summary.content_type = gateway_json::requiredString(*json, "content_type", ok);
  summary.size_bytes = gateway_json::requiredInteger(*json, "size_bytes", ok);
  summary.uploaded_at = gateway_json::requiredString(*json, "uploaded_at", ok);
  if (!ok) {
    return std::nullopt;
  }
  return summary;
}

Bytes jsonBody(const std::map<std::string, std::string>& members) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : members) {
    object[key] = value;
  }
  // Text that is not UTF-8 cannot be sent as JSON; it is replaced rather than dropped so that
  // the gateway refuses the value instead of receiving a different one.
  return bytesOf(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<GatewayStructuredErrorDetail> structuredErrorDetail(const Bytes& body) {
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  auto detail = json->find("detail");
  // Only an object under detail counts here. A string or list detail gives nullopt and is handled
  // by the plain and list forms in gatewayErrorMessage.
  if (detail == json->end() || detail->is_null() || !detail->is_object()) {
    return std::nullopt;
  }
  bool ok = true;
  GatewayStructuredErrorDetail result;
  result.code = gateway_json::optionalString(*detail, "code", ok);
  result.message = gateway_json::optionalString(*detail, "message", ok);
  if (!ok) {
    return std::nullopt;
  }
  return result;
}

namespace {

struct PlainErrorBody {
  std::optional<std::string> message;
  std::optional<std::string> detail;
};

std::optional<PlainErrorBody> plainErrorBody(const nlohmann::json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  bool ok = true;
  PlainErrorBody body;
  body.message = gateway_json::optionalString(json, "message", ok);
  body.detail = gateway_json::optionalString(json, "detail", ok);
  if (!ok) {
    return std::nullopt;
  }
  return body;
}

}  // namespace

// Returns only the message member; a detail string is ignored here.
std::optional<std::string> plainErrorMessage(const Bytes& body) {
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  if (!json) {
    return std::nullopt;
  }
  auto plain = plainErrorBody(*json);
  if (!plain) {
    return std::nullopt;
  }
  return plain->message;
}

// Picks the first of these: the structured detail's message, a plain message, a plain detail
// string, the msg of every entry of a detail list joined with "; ", then the status text. Example:
// {"detail":[{"msg":"a"},{"msg":"b"}]} with status 422 gives "a; b".
std::string gatewayErrorMessage(const Bytes& body, int status) {
  if (auto detail = structuredErrorDetail(body); detail && detail->message) {
    return *detail->message;
  }
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  if (json) {
    if (auto plain = plainErrorBody(*json)) {
      if (plain->message) {
        return *plain->message;
      }
      if (plain->detail) {
        return *plain->detail;
      }
    }
    if (json->is_object()) {
      auto detail = json->find("detail");
      // An empty list passes and yields an empty message. A non-object entry or a missing msg
      // makes the list fall through to the status text.
      if (detail != json->end() && detail->is_array()) {
        std::vector<std::string> messages;
        bool ok = true;
        for (const auto& entry : *detail) {
          if (!entry.is_object()) {
            ok = false;
            break;
          }
          messages.push_back(gateway_json::requiredString(entry, "msg", ok));
        }
        if (ok) {
          std::string joined;
          for (size_t i = 0; i < messages.size(); ++i) {
            joined += (i == 0 ? "" : "; ") + messages[i];
          }
          return joined;
        }
      }
    }
  }
  return localizedStatusText(status);
}

std::string localizedStatusText(int status) {
  switch (status) {
    case 100:
      return "continue";
    case 101:
      return "switching protocols";
    case 200:
      return "no error";
    case 201:
      return "created";
    case 202:
      return "accepted";
    case 203:
      return "non-authoritative information";
    case 204:
      return "no content";
    case 205:
      return "reset content";
    case 206:
      return "partial content";
    case 300:
      return "multiple choices";
    case 301:
      return "moved permanently";
    case 302:
      return "found";
    case 303:
      return "see other";
    case 304:
      return "not modified";
    case 305:
      return "needs proxy";
    case 307:
      return "temporarily redirected";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 402:
      return "payment required";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 406:
      return "unacceptable";
    case 407:
      return "proxy authentication required";
    case 408:
      return "request timed out";
    case 409:
      return "conflict";
    case 410:
      return "no longer exists";
    case 411:
      return "length required";
    case 412:
      return "precondition failed";
    case 413:
      return "request too large";
    case 414:
      return "requested URL too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "requested range not satisfiable";
    case 417:
      return "expectation failed";
    case 429:
      return "too many requests";
    case 500:
      return "internal server error";
    case 501:
      return "unimplemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timed out";
    case 505:
      return "unsupported version";
    default:
      break;
  }
  // Codes without their own text fall back to their class, and anything outside 100 to 499 is
  // reported as a server error.
  if (status >= 100 && status < 200) {
    return "informational";
  }
  if (status >= 200 && status < 300) {
    return "success";
  }
  if (status >= 300 && status < 400) {
    return "redirected";
  }
  if (status >= 400 && status < 500) {
    return "client error";
  }
  return "server error";
}

// Collects every value to strip from an error body: the Authorization value without its first
// seven characters, the code, code verifier and password of a JSON body, and the held session
// tokens. Empty entries are dropped, so no empty pattern reaches the redaction.
std::vector<std::string> exchangeSecrets(const http::Request& request,
                                         const std::optional<GatewaySessionTokens>& tokens) {
  std::vector<std::string> secrets;
  if (auto authorization = request.headers.value("Authorization")) {
    secrets.push_back(authorization->size() > 7 ? authorization->substr(7) : std::string());
  }
  if (request.body) {
    std::optional<nlohmann::json> json = gateway_json::parse(*request.body);
    // Body secrets are read only when every member is a string, so each get below reads a string.
    if (json && json->is_object() &&
        std::all_of(json->begin(), json->end(), [](const auto& v) { return v.is_string(); })) {
      for (const char* key : {"code", "code_verifier", "password"}) {
        if (auto it = json->find(key); it != json->end()) {
          secrets.push_back(it->template get<std::string>());
        }
      }
    }
  }
  if (tokens) {
    secrets.push_back(tokens->accessToken);
    secrets.push_back(tokens->refreshToken);
    secrets.push_back(tokens->frontToken);
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  return secrets;
}

namespace {

// Replaces secrets in string values only, recursing through arrays and objects; object keys are
// left unchanged.
void redactInPlace(nlohmann::json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto& secret : secrets) {
      text = replacingAll(text, secret, "<redacted>");
    }
    value = std::move(text);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) {
      redactInPlace(element, secrets);
    }
  }
}

}  // namespace

Bytes redactedErrorBody(const Bytes& body, const std::vector<std::string>& secrets) {
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  // A body that does not parse to an object or array, or cannot be dumped again, becomes an empty
  // body rather than being passed on.
  if (!json || !(json->is_object() || json->is_array())) {
    return {};
  }
  redactInPlace(*json, secrets);
  std::optional<std::string> text = gateway_json::dump(*json);
  if (!text) {
    return {};
  }
  return bytesOf(*text);
}

// Accepts delta-seconds or an HTTP date. A negative number is raised to 0, and a date is turned
// into whole seconds from now, rounded up. Example: now at 100.4 s since the epoch and a date at
// 103 s give ceil(2.6) = 3.
std::optional<int64_t> retryAfterSeconds(const http::HeaderFields& headers, WallTime now) {
  std::optional<std::string> value = headers.value("Retry-After");
  if (!value) {
    return std::nullopt;
  }
  if (!value->empty()) {
    if (auto number = parseInt64(*value)) {
      return std::max<int64_t>(0, *number);
    }
  }
  auto date = parseHttpDateSeconds(*value);
  if (!date) {
    return std::nullopt;
  }
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double distance = std::ceil(static_cast<double>(*date) - nowSeconds);
  if (distance <= 0) {
    return 0;
  }
  // Near the int64 maximum, the maximum itself is returned in place of the cast.
  if (distance >= 9.2e18) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(distance);
}

// Checks in order: 409 with the other-method code, 429 with its Retry-After, 401 as invalid
// credentials, then any other status as invalidResponse with the gateway's message. A 409 without
// that code falls into the last case.
GatewayAuthError standardStatusError(const http::Response& response, WallTime now) {
  auto detail = structuredErrorDetail(response.body);
  if (response.status == 409 && detail && detail->code == kOtherMethodCode) {
    return GatewayAuthError::emailRegisteredWithOtherMethod();
  }
  if (response.status == 429) {
    return GatewayAuthError::rateLimited(retryAfterSeconds(response.headers, now));
  }
  if (response.status == 401) {
    return GatewayAuthError::invalidCredentials();
  }
  return GatewayAuthError::invalidResponse(gatewayErrorMessage(response.body, response.status));
}

// Differs from standardStatusError in two ways: every 409 is a known conflict, and a 400 or 422
// whose message mentions a password, in any letter case, is a weak password. Example: a 422 with
// detail "Password too short" gives weakPassword.
GatewayAuthError signUpStatusError(const http::Response& response, WallTime now) {
  auto detail = structuredErrorDetail(response.body);
  if (response.status == 409) {
    if (detail && detail->code == kOtherMethodCode) {
      return GatewayAuthError::emailRegisteredWithOtherMethod();
    }
    return GatewayAuthError::emailAlreadyInUse();
  }
  if (response.status == 429) {
    return GatewayAuthError::rateLimited(retryAfterSeconds(response.headers, now));
  }
  if (response.status == 401) {
    return GatewayAuthError::invalidCredentials();
  }
  std::string message = gatewayErrorMessage(response.body, response.status);
  if ((response.status == 400 || response.status == 422) &&
      asciiLowercased(message).find("password") != std::string::npos) {
    return GatewayAuthError::weakPassword(std::move(message));
  }
  return GatewayAuthError::invalidResponse(std::move(message));
}

// Has no 401 case, so a refused code comes back as invalidResponse.
GatewayAuthError googleStatusError(const http::Response& response, WallTime now) {
  auto detail = structuredErrorDetail(response.body);
  if (response.status == 409 && detail && detail->code == kOtherMethodCode) {
    return GatewayAuthError::emailRegisteredWithOtherMethod();
  }
  if (response.status == 429) {
    return GatewayAuthError::rateLimited(retryAfterSeconds(response.headers, now));
  }
  return GatewayAuthError::invalidResponse(gatewayErrorMessage(response.body, response.status));
}

// Each invalid byte and each control character becomes an underscore, so CR and LF cannot end the
// part header early. In a file name the double quote is replaced too, because it would close the
// filename value. Example: a, quote, b.mov becomes a_b.mov.
std::string sanitizedPartHeaderValue(std::string_view text, bool isFileName) {
  std::string out;
  out.reserve(text.size());
  size_t offset = 0;
  while (offset < text.size()) {
    DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      out += '_';
      offset += 1;
      continue;
    }
    if (isControl(decoded.codePoint) || (isFileName && decoded.codePoint == U'"')) {
      out += '_';
    } else {
      out.append(text.substr(offset, decoded.length));
    }
    offset += decoded.length;
  }
  return out;
}

// Builds one form-data part named file followed by the closing boundary. The content bytes go in
// unchanged between the part head and the tail.
Bytes multipartBody(std::string_view boundary, std::string_view fileName,
                    std::string_view contentType, const Bytes& content) {
  std::string head;
  head += "--";
  head += boundary;
  head += "\r\n";
  head += "Content-Disposition: form-data; name=\"file\"; filename=\"";
  head += sanitizedPartHeaderValue(fileName, true);
  head += "\"\r\n";
  head += "Content-Type: ";
  head += sanitizedPartHeaderValue(contentType, false);
  head += "\r\n";
  head += "\r\n";
  std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";

  Bytes body;
  body.reserve(head.size() + content.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), content.begin(), content.end());
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

}  // namespace vorlane
