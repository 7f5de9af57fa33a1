#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/core/config/runtime_config_error.h"
#include "app/core/stores/keychain_store.h"
#include "platform/base/result.h"

namespace vorlane {

// Every failure of the gateway client. Each case has exactly one user-facing text
// (description()).
class GatewayAuthError {
 public:
  enum class Kind {
    weakPassword,        // message
    rateLimited,         // retryAfter seconds, optional
    invalidResponse,     // message
    tokenIssueFailed,    // message
    userNotActivated,    // message
    tarvelLimitReached,  // message
    networkFailure,      // message
    missingGatewayURL,
    missingGatewayEmail,
    missingPassword,
    invalidCredentials,
    sessionExpired,
    featureUnavailable,
    emailRegisteredWithOtherMethod,
    emailAlreadyInUse,
    invalidEmail,
  };

  static GatewayAuthError weakPassword(std::string message);
  static GatewayAuthError rateLimited(std::optional<int64_t> retryAfterSeconds);
  static GatewayAuthError invalidResponse(std::string message);
  static GatewayAuthError tokenIssueFailed(std::string message);
  static GatewayAuthError userNotActivated(std::string message);
  static GatewayAuthError tarvelLimitReached(std::string message);
  static GatewayAuthError networkFailure(std::string message);
  static GatewayAuthError missingGatewayURL();
  static GatewayAuthError missingGatewayEmail();
  static GatewayAuthError missingPassword();
  static GatewayAuthError invalidCredentials();
  static GatewayAuthError sessionExpired();
  static GatewayAuthError featureUnavailable();
  static GatewayAuthError emailRegisteredWithOtherMethod();
  static GatewayAuthError emailAlreadyInUse();
  static GatewayAuthError invalidEmail();

  Kind kind() const { return kind_; }
  // The payload of the cases that carry a message; empty otherwise.
  const std::string& message() const { return message_; }
  // The payload of rateLimited.
  std::optional<int64_t> retryAfter() const { return retryAfter_; }

  std::string description() const;

  bool operator==(const GatewayAuthError&) const = default;

 private:
  GatewayAuthError(Kind kind, std::string message, std::optional<int64_t> retryAfter)
      : kind_(kind), message_(std::move(message)), retryAfter_(retryAfter) {}

  Kind kind_;
  std::string message_;
  std::optional<int64_t> retryAfter_;
};

// The outcome of a gateway operation that did not succeed: the cancellation outcome (no text,
// never shown), a GatewayAuthError, or an error that passes through unchanged from the gateway
// address check or the Keychain.
class GatewayFailure {
 public:
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };

  // The cancellation outcome.
  GatewayFailure() = default;
  GatewayFailure(GatewayAuthError error) : value_(std::move(error)) {}
  GatewayFailure(RuntimeConfigError error) : value_(std::move(error)) {}
  GatewayFailure(KeychainStoreError error) : value_(std::move(error)) {}

  static GatewayFailure cancelled() { return GatewayFailure(); }

  bool isCancelled() const { return std::holds_alternative<Cancelled>(value_); }
  const GatewayAuthError* authError() const { return std::get_if<GatewayAuthError>(&value_); }
  const RuntimeConfigError* configError() const { return std::get_if<RuntimeConfigError>(&value_); }
  const KeychainStoreError* keychainError() const {
    return std::get_if<KeychainStoreError>(&value_);
  }
  // True for a GatewayAuthError of that kind.
  bool is(GatewayAuthError::Kind kind) const {
    const auto* error = authError();
    return error != nullptr && error->kind() == kind;
  }

  // The user-facing text; empty for the cancellation outcome, which shows nothing.
  std::string description() const;

  bool operator==(const GatewayFailure&) const = default;

 private:
  std::variant<Cancelled, GatewayAuthError, RuntimeConfigError, KeychainStoreError> value_;
};

template <class T>
using GatewayResult = Result<T, GatewayFailure>;
using GatewayStatus = Status<GatewayFailure>;

}  // namespace vorlane
