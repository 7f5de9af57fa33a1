/*
 * Builds and checks the values behind a gateway session. GatewaySessionIdentity::make turns a
 * gateway address and an e-mail into a canonical pair: scheme and host lower-cased, the default
 * port dropped, the e-mail trimmed and lower-cased. GatewaySessionTokens::fromResponse reads three
 * required headers and takes the access expiry from the front token. That expiry is decoded in
 * three steps: strict Base64, then JSON, then the number "ate" turned into a WallTime.
 * StoredGatewaySession converts to and from the JSON text that is persisted across restarts.
 */
#include "app/gateway/gateway_session.h"

#include <cmath>
#include <limits>

#include "app/core/config/account_key.h"
#include "app/core/config/url.h"
#include "app/core/config/url_rules.h"
#include "app/gateway/gateway_json.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

// Maps one character of the standard Base64 alphabet to its 6-bit value, for example 'a' to 26 and
// '9' to 61. Every other character gives -1, including '=', '-' and '_', so URL-safe Base64 is
// rejected.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Standard Base64 with padding; white space or any other character fails.
std::optional<Bytes> decodeStrictBase64(std::string_view text) {
  // Each group of four characters yields up to three bytes, so an unpadded text whose length is
  // not a multiple of 4 fails at once.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, in its last one or two places.
        if (!last || j < 2) {
          return std::nullopt;
        }
        ++padding;
        values[j] = 0;
        continue;
      }
      // After a '=' in a group, any later character other than '=' fails; for example the group
      // "QQ=A" is rejected.
      if (padding > 0) {
        return std::nullopt;
      }
      values[j] = base64Value(c);
      if (values[j] < 0) {
        return std::nullopt;
      }
    }
    // Packs the four 6-bit values into 24 bits, with padding places counting as 0. For example,
    // values {0,1,2,3} give 0x001083, which splits into the bytes 0x00, 0x10 and 0x83.
    uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<uint8_t>(group >> 16));
    // One '=' keeps two bytes and two '=' keep one, so padding drops exactly the bytes it stands
    // for.
    if (padding < 2) {
      out.push_back(static_cast<uint8_t>(group >> 8));
    }
    if (padding < 1) {
      out.push_back(static_cast<uint8_t>(group));
    }
  }
  return out;
}

GatewayAuthError invalidExpiry() {
  return GatewayAuthError::invalidResponse("invalid front-token expiry");
}

}  // namespace

std::string normalizedIdentityEmail(std::string_view email) {
  return asciiLowercased(trimmed(email));
}

GatewayResult<GatewaySessionIdentity> GatewaySessionIdentity::make(std::string_view gatewayURL,
                                                                   std::string_view email) {
  // An address that normalizedGatewayURL cannot handle becomes an empty text, and
  // validateGatewayURL then returns its own configuration error for it.
  const std::string text = normalizedGatewayURL(gatewayURL).value_or(std::string());
  if (auto checked = validateGatewayURL(text, kGatewayURLKey); !checked.ok()) {
    return fail(GatewayFailure(checked.error()));
  }
  std::optional<Url> url = Url::parse(text);
  // A usable address needs a scheme and a non-empty host, and must carry no user, password, query
  // or fragment.
  if (!url || !url->scheme || !url->host || url->host->empty() || url->user || url->password ||
      url->query || url->fragment) {
    return fail(GatewayFailure(GatewayAuthError::missingGatewayURL()));
  }
  const std::string scheme = asciiLowercased(*url->scheme);
  if (scheme != "http" && scheme != "https") {
    return fail(GatewayFailure(GatewayAuthError::missingGatewayURL()));
  }
  // Lower-casing the scheme and host makes differently cased spellings of one gateway give equal
  // identities and equal account keys.
  url->scheme = scheme;
  url->host = asciiLowercased(*url->host);
  if (url->port) {
    const auto number = url->portNumber();
    if (!number || (scheme == "https" && *number == 443) || (scheme == "http" && *number == 80)) {
      url->port.reset();
    }
  }
  std::optional<std::string> gateway = url->serialized();
  if (!gateway) {
    return fail(GatewayFailure(GatewayAuthError::missingGatewayURL()));
  }
  std::string normalizedEmail = normalizedIdentityEmail(email);
  if (normalizedEmail.empty()) {
    return fail(GatewayFailure(GatewayAuthError::missingGatewayEmail()));
  }
  return GatewaySessionIdentity{std::move(*gateway), std::move(normalizedEmail)};
}

std::string GatewaySessionIdentity::accountKey() const {
  return vorlane::accountKey(gateway, email);
}

GatewayResult<std::string> requiredHeader(std::string_view name,
                                          const http::HeaderFields& headers) {
  std::optional<std::string> value = headers.value(name);
  // Besides an absent or empty value, a CR or LF anywhere in it also fails.
  if (!value || value->empty() || value->find('\r') != std::string::npos ||
      value->find('\n') != std::string::npos) {
    return fail(GatewayFailure(
        GatewayAuthError::invalidResponse("missing or invalid " + std::string(name) + " header")));
  }
  return std::move(*value);
}

GatewayResult<WallTime> frontTokenExpiry(std::string_view frontToken) {
  std::optional<Bytes> decoded = decodeStrictBase64(frontToken);
  if (!decoded) {
    return fail(GatewayFailure(invalidExpiry()));
  }
  std::optional<nlohmann::json> json = gateway_json::parse(*decoded);
  if (!json || !json->is_object()) {
    return fail(GatewayFailure(invalidExpiry()));
  }
  auto ate = json->find("ate");
  if (ate == json->end() || !ate->is_number()) {
    return fail(GatewayFailure(invalidExpiry()));
  }
  // "ate" is read as a double, so a fractional millisecond count is accepted.
  const double milliseconds = ate->get<double>();
  if (!std::isfinite(milliseconds) || milliseconds <= 0) {
    return fail(GatewayFailure(invalidExpiry()));
  }
  // Whole milliseconds and the fraction apart, so the fraction keeps its precision.
  using Nanos = std::chrono::nanoseconds;
  // The whole milliseconds and the fraction are handled separately. For example, ate 1.5 gives 1
  // ms plus llround(0.5 × 1e6) = 500000 ns.
  const double whole = std::floor(milliseconds);
  const double limit = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(WallTime::max().time_since_epoch())
          .count());
  // The fraction rounds to at most 1e6 ns, which is one millisecond. Saturating from limit − 1
  // onward therefore keeps whole plus fraction inside the clock's range.
  if (whole >= limit - 1) {
    return WallTime::max();
  }
  const Nanos sinceEpoch = std::chrono::milliseconds(static_cast<int64_t>(whole)) +
                           Nanos(std::llround((milliseconds - whole) * 1e6));
  // duration_cast truncates to WallTime's own tick when that tick is coarser than a nanosecond.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(sinceEpoch));
}

GatewayResult<GatewaySessionTokens> GatewaySessionTokens::fromResponse(
    const http::HeaderFields& headers) {
  // The headers are read in order, and the first failure is returned without reading the rest.
  auto access = requiredHeader("st-access-token", headers);
  if (!access.ok()) {
    return fail(access.error());
  }
  auto refresh = requiredHeader("st-refresh-token", headers);
  if (!refresh.ok()) {
    return fail(refresh.error());
  }
  auto front = requiredHeader("front-token", headers);
  if (!front.ok()) {
    return fail(front.error());
  }
  auto expiry = frontTokenExpiry(front.value());
  if (!expiry.ok()) {
    return fail(expiry.error());
  }
  return GatewaySessionTokens{std::move(access).value(), std::move(refresh).value(),
                              std::move(front).value(), expiry.value()};
}

std::string_view rawValue(StoredGatewaySession::Method method) {
  // Every value other than google maps to "password".
  return method == StoredGatewaySession::Method::google ? "google" : "password";
}

std::optional<std::string> StoredGatewaySession::encoded() const {
  nlohmann::json json = {
      {"identity", {{"gateway", identity.gateway}, {"email", identity.email}}},
      {"refreshToken", refreshToken},
      {"frontToken", frontToken},
      {"method", std::string(rawValue(method))},
  };
  return gateway_json::dump(json);
}

std::optional<StoredGatewaySession> StoredGatewaySession::decode(std::string_view text) {
  std::optional<nlohmann::json> json = gateway_json::parse(text);
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  auto identity = json->find("identity");
  if (identity == json->end() || !identity->is_object()) {
    return std::nullopt;
  }
  // ok is shared by all five requiredString reads and checked once afterwards, so any failed read
  // makes the whole decode fail.
  bool ok = true;
  StoredGatewaySession session;
  session.identity.gateway = gateway_json::requiredString(*identity, "gateway", ok);
  session.identity.email = gateway_json::requiredString(*identity, "email", ok);
  session.refreshToken = gateway_json::requiredString(*json, "refreshToken", ok);
  session.frontToken = gateway_json::requiredString(*json, "frontToken", ok);
  const std::string method = gateway_json::requiredString(*json, "method", ok);
  if (!ok) {
    return std::nullopt;
  }
  // The method text must match "password" or "google" exactly, case included; any other value
  // fails the decode.
  if (method == "password") {
    session.method = Method::password;
  } else if (method == "google") {
    session.method = Method::google;
  } else {
    return std::nullopt;
  }
  return session;
}

}  // namespace vorlane
