#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "app/core/stores/user_profile_store.h"
#include "app/remote/wire/modal_service_name.h"
#include "platform/dispatch/clock.h"

namespace vorlane {

class GatewayAuthClient;

// What the product build offers. The gateway client refuses the Proxy render-server token, the
// proxy-video upload and the proxy-video list with featureUnavailable without `proEnabled`.
struct ProductCapabilities {
  bool proEnabled = true;

  bool operator==(const ProductCapabilities&) const = default;
};

// The authentication generation of the gateway client: it grows by one whenever earlier
// authentication work becomes stale (a sign-in attempt begins, an unbound client binds, a
// session ends or is forgotten). Readable from any thread.
class AuthenticationEpoch {
 public:
  uint64_t value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  friend class GatewayAuthClient;
  mutable std::mutex mutex_;
  uint64_t value_ = 0;
};

// The result of sign-up, sign-in and the Google code exchange. A caller accepts it only while
// `generation` still equals the client's epoch value.
struct GatewayAuthenticationResult {
  UserProfile profile;
  uint64_t generation = 0;

  bool operator==(const GatewayAuthenticationResult&) const = default;
};

// Validated render-server access for one service: the server's http(s) address as the gateway
// sent it, its bearer token and the token's expiry.
struct ModalWSAccess {
  ModalServiceName service = ModalServiceName::proxy;
  std::string url;
  std::string token;
  WallTime expiresAt;

  bool operator==(const ModalWSAccess&) const = default;
};

// Where a render session connects: the WebSocket URL and the bearer token to present (empty for
// a directly configured demo server).
struct WebSocketEndpoint {
  std::string url;
  std::string token;

  bool operator==(const WebSocketEndpoint&) const = default;
};

// The object of the "GatewaySessionEnded" notification: which client ended which session, and
// the epoch value after the local session was forgotten.
struct GatewaySessionEndedInfo {
  const GatewayAuthClient* client = nullptr;
  std::string gateway;
  std::string email;
  uint64_t generation = 0;
};

}  // namespace vorlane
