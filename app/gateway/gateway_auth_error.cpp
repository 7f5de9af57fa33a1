/*
 * Builds each GatewayAuthError case through a named factory that fills only the payload that case
 * carries, and turns errors into user-facing text. Message cases store their text; rateLimited
 * stores only its optional wait in seconds; the rest store neither. GatewayFailure::description
 * finds whichever alternative its variant holds and defers to that error's own description, so the
 * cancellation outcome gets an empty string.
 */
#include "app/gateway/gateway_auth_error.h"

#include "platform/base/numbers.h"

namespace vorlane {

GatewayAuthError GatewayAuthError::weakPassword(std::string message) {
  return {Kind::weakPassword, std::move(message), std::nullopt};
}
// No message is stored, so message() is empty for rateLimited and only retryAfter() carries data.
GatewayAuthError GatewayAuthError::rateLimited(std::optional<int64_t> retryAfterSeconds) {
  return {Kind::rateLimited, {}, retryAfterSeconds};
}
GatewayAuthError GatewayAuthError::invalidResponse(std::string message) {
  return {Kind::invalidResponse, std::move(message), std::nullopt};
}
GatewayAuthError GatewayAuthError::tokenIssueFailed(std::string message) {
  return {Kind::tokenIssueFailed, std::move(message), std::nullopt};
}
GatewayAuthError GatewayAuthError::userNotActivated(std::string message) {
  return {Kind::userNotActivated, std::move(message), std::nullopt};
}
GatewayAuthError GatewayAuthError::tarvelLimitReached(std::string message) {
  return {Kind::tarvelLimitReached, std::move(message), std::nullopt};
}
GatewayAuthError GatewayAuthError::networkFailure(std::string message) {
  return {Kind::networkFailure, std::move(message), std::nullopt};
}
GatewayAuthError GatewayAuthError::missingGatewayURL() {
  return {Kind::missingGatewayURL, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::missingGatewayEmail() {
  return {Kind::missingGatewayEmail, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::missingPassword() {
  return {Kind::missingPassword, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::invalidCredentials() {
  return {Kind::invalidCredentials, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::sessionExpired() {
  return {Kind::sessionExpired, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::featureUnavailable() {
  return {Kind::featureUnavailable, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::emailRegisteredWithOtherMethod() {
  return {Kind::emailRegisteredWithOtherMethod, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::emailAlreadyInUse() {
  return {Kind::emailAlreadyInUse, {}, std::nullopt};
}
GatewayAuthError GatewayAuthError::invalidEmail() {
  return {Kind::invalidEmail, {}, std::nullopt};
}

// Three kinds show the server's message verbatim, three prefix it with context, and every other
// kind ignores message_ and returns fixed text.
std::string GatewayAuthError::description() const {
  switch (kind_) {
    case Kind::weakPassword:
    case Kind::userNotActivated:
    case Kind::tarvelLimitReached:
      return message_;
    case Kind::rateLimited:
      // Example: a retryAfter_ of 30 gives "Too many requests. Retry after 30s"; with none, the
      // generic wording below is used.
      if (retryAfter_) {
        return "Too many requests. Retry after " + formatInt(*retryAfter_) + "s";
      }
      return "Too many requests. Please wait a moment and try again";
    case Kind::invalidResponse:
      return "Gateway returned an invalid response: " + message_;
    case Kind::tokenIssueFailed:
      return "Gateway websocket token request failed: " + message_;
    case Kind::networkFailure:
      return "Network error: " + message_;
    case Kind::missingGatewayURL:
      return "Gateway URL is not configured";
    case Kind::missingGatewayEmail:
      return "Gateway email is not configured";
    case Kind::missingPassword:
      return "Gateway password is missing";
    case Kind::invalidCredentials:
      return "Invalid email or password";
    case Kind::sessionExpired:
      return "Your session has ended. Please sign in again.";
    case Kind::featureUnavailable:
      return "This feature is unavailable in this build.";
    case Kind::emailRegisteredWithOtherMethod:
      return "This email is registered with another sign-in method. Sign in using your existing "
             "method.";
    case Kind::emailAlreadyInUse:
      return "An account with this email already exists. Try signing in instead.";
    case Kind::invalidEmail:
      return "Enter a valid email address.";
  }
  // Every enumerator returns inside the switch, so this is reached only for a kind_ value outside
  // the enumeration, which falls back to the stored message.
  return message_;
}

// The alternatives are checked in turn and at most one pointer can be non-null; Cancelled matches
// none of them and so yields empty text.
std::string GatewayFailure::description() const {
  if (const auto* error = authError()) {
    return error->description();
  }
  if (const auto* error = configError()) {
    return error->description();
  }
  if (const auto* error = keychainError()) {
    return error->description();
  }
  return {};
}

}  // namespace vorlane
