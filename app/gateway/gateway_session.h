#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/gateway/gateway_auth_error.h"
#include "platform/dispatch/clock.h"
#include "platform/net/http/http_types.h"

namespace vorlane {

// One account on one gateway, in normalised form: the gateway address as the session store
// keys it and the e-mail trimmed and lower-cased.
struct GatewaySessionIdentity {
  std::string gateway;
  std::string email;

  // Fails with the gateway address check's configuration error, missingGatewayURL for an
  // address that cannot name a gateway (empty, credentials, query, fragment, no host), or
  // missingGatewayEmail for a blank e-mail.
  static GatewayResult<GatewaySessionIdentity> make(std::string_view gatewayURL,
                                                    std::string_view email);

  // "session-v1:" + UTF-8 byte length of `gateway` + ":" + gateway + ":" + email: the Keychain
  // account of the stored session and the key of the account's Loop waitlist entry.
  std::string accountKey() const;

  bool operator==(const GatewaySessionIdentity&) const = default;
  auto operator<=>(const GatewaySessionIdentity&) const = default;
};

// The e-mail as identities hold it: trimmed of white space and line breaks, lower-cased.
std::string normalizedIdentityEmail(std::string_view email);

// The session tokens the gateway hands out in response headers, held in memory only.
struct GatewaySessionTokens {
  std::string accessToken;   // "st-access-token"
  std::string refreshToken;  // "st-refresh-token"
  std::string frontToken;    // "front-token"
  WallTime accessExpiresAt;  // the front token's "ate"

  // Reads the three headers in that order, then the front token's expiry. Fails with
  // invalidResponse "missing or invalid <name> header" or "invalid front-token expiry".
  static GatewayResult<GatewaySessionTokens> fromResponse(const http::HeaderFields& headers);

  bool operator==(const GatewaySessionTokens&) const = default;
};

// The value of a header (name matched ignoring case) that must be present, not empty and free
// of line breaks; else invalidResponse "missing or invalid <name> header".
GatewayResult<std::string> requiredHeader(std::string_view name, const http::HeaderFields& headers);

// The access expiry carried by a front token: standard Base64 (with padding, nothing else) of a
// JSON object whose number "ate" (finite, above 0) is milliseconds since 1970. Fails with
// invalidResponse "invalid front-token expiry". Expiries beyond the clock's range saturate.
GatewayResult<WallTime> frontTokenExpiry(std::string_view frontToken);

// The session kept in the Keychain across restarts. The access token is never stored.
struct StoredGatewaySession {
  enum class Method { password, google };

  GatewaySessionIdentity identity;
  std::string refreshToken;
  std::string frontToken;
  Method method = Method::password;

  // Compact JSON: {"identity":{"gateway":…,"email":…},"refreshToken":…,"frontToken":…,
  // "method":"password"|"google"}. None when a text is not valid UTF-8.
  std::optional<std::string> encoded() const;
  // None when the text is not that JSON form (every key required, method one of the two).
  static std::optional<StoredGatewaySession> decode(std::string_view text);

  bool operator==(const StoredGatewaySession&) const = default;
};

std::string_view rawValue(StoredGatewaySession::Method method);

}  // namespace vorlane
