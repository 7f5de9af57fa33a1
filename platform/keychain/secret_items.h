#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

// Generic-password items in the user's Secret Service (gnome-keyring, KWallet's bridge, ...),
// addressed by a service and an account text. Every call is synchronous and may be made from any
// thread; it talks to the daemon over the session bus. When no Secret Service answers, the call
// fails: secrets are never kept anywhere else.
namespace vorlane::keychain {

// Status codes of failed operations (signed 32-bit, never 0).
inline constexpr int32_t kStatusFailed = -1;     // any failure not listed below
inline constexpr int32_t kStatusNoService = -2;  // no session bus or no Secret Service on it
inline constexpr int32_t kStatusLocked = -3;     // the keyring is locked and was not unlocked
inline constexpr int32_t kStatusDenied = -4;     // the bus or the service refused the caller
inline constexpr int32_t kStatusTimedOut = -5;   // the service did not answer in time
inline constexpr int32_t kStatusProtocol = -6;   // the service answered something unusable
inline constexpr int32_t kStatusCancelled = -7;  // the user dismissed the unlock prompt
inline constexpr int32_t kStatusInvalidArgument =
    -8;  // service or account not valid UTF-8 / has NUL

struct SecretFailure {
  int32_t status = kStatusFailed;
  // The daemon's or the bus's own words, for logs (never contains the secret).
  std::string detail;
};

// The item's data, or none when no item matches.
Result<std::optional<Bytes>, SecretFailure> readItem(std::string_view service,
                                                     std::string_view account);

// Stores the data, replacing the data of a matching item in one step (a failed save leaves the
// previous item unchanged). Empty data is allowed.
Status<SecretFailure> saveItem(std::string_view service, std::string_view account,
                               const Bytes& data);

// Deletes every matching item; a missing item is not an error.
Status<SecretFailure> deleteItem(std::string_view service, std::string_view account);

}  // namespace vorlane::keychain
