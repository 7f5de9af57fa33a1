#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/stores/keychain_store.h"
#include "app/gateway/gateway_auth_error.h"
#include "app/gateway/gateway_session.h"
#include "platform/defaults/user_defaults.h"

namespace vorlane {

// Keeps the stored session of each account in the Keychain (account: the identity's account
// key; value: the session's JSON) and the set of identities whose stored session must not be
// restored. Reached from the gateway client's queue and from other threads (the restorable
// session check, forgetting the local session), so one lock covers the blocked set, the cache
// and every Keychain access; the client takes its epoch lock before this one, never after.
//
// Two things go beyond a plain Keychain wrapper:
// - What the Keychain holds for an identity is cached once read or written, so the restorable
//   session check, which the engine and the main window ask often, costs no Keychain round trip
//   after the first. Only this store writes these items; Keychain read errors are not cached.
// - A clear whose Keychain delete fails leaves the item behind, so the block is also written to
//   the user defaults and survives a restart; a later successful save or clear lifts it.
class GatewaySessionStore {
 public:
  static constexpr std::string_view kPersistentBlocksKey = "vorlane.gateway_session_blocks";

  // `defaults` (may be null: blocks then live in memory only) must outlive the store.
  GatewaySessionStore(std::shared_ptr<KeychainStoring> keychain, UserDefaults* defaults);

  // Nothing for a blocked identity (the Keychain is not read) or when no item exists. Fails with
  // the Keychain's error, invalidResponse "invalid stored session" (not JSON of a session, another
  // identity's session, an empty refresh token) or "invalid front-token expiry". An expired
  // access token does not matter. A failed check leaves the item in place.
  GatewayResult<std::optional<StoredGatewaySession>> load(const GatewaySessionIdentity& identity);

  // Writes the session; only a successful write lifts the identity's block.
  GatewayStatus save(const StoredGatewaySession& session);

  // Blocks the identity, then deletes its item; the identity stays blocked even when the delete
  // fails.
  GatewayStatus clear(const GatewaySessionIdentity& identity);

  bool isBlocked(const GatewaySessionIdentity& identity) const;

 private:
  struct Absent {};
  using CacheEntry = std::variant<Absent, StoredGatewaySession, GatewayAuthError>;

  bool isBlockedLocked(const std::string& key) const;
  void setPersistentBlockLocked(const std::string& key, bool blocked);

  const std::shared_ptr<KeychainStoring> keychain_;
  UserDefaults* const defaults_;
  mutable std::mutex lock_;
  std::set<std::string> blocked_;
  std::set<std::string> persistentBlocks_;
  std::map<std::string, CacheEntry> cache_;
};

}  // namespace vorlane
