/*
 * Persists one session record per account key and decides whether it may be restored. Each public
 * call turns the identity into its account key, takes the single lock, and works on three pieces
 * of state: the in-memory block set, the block set mirrored to user defaults, and a per-key cache
 * holding what the Keychain last gave, which is a session, no item, or a validation error. load
 * fills the cache on its first read, and save overwrites it after a successful Keychain write, so
 * later loads answer from memory.
 */
#include "app/gateway/gateway_session_store.h"

namespace vorlane {

namespace {

GatewayAuthError invalidStoredSession() {
  return GatewayAuthError::invalidResponse("invalid stored session");
}

}  // namespace

// Reads the persisted block list once. Entries that are not strings are skipped, and without
// defaults nothing is read.
GatewaySessionStore::GatewaySessionStore(std::shared_ptr<KeychainStoring> keychain,
                                         UserDefaults* defaults)
    : keychain_(std::move(keychain)), defaults_(defaults) {
  if (defaults_ == nullptr) {
    return;
  }
  if (auto stored = defaults_->object(std::string(kPersistentBlocksKey));
      stored && stored->is_array()) {
    for (const auto& entry : *stored) {
      if (entry.is_string()) {
        persistentBlocks_.insert(entry.get<std::string>());
      }
    }
  }
}

bool GatewaySessionStore::isBlockedLocked(const std::string& key) const {
  return blocked_.count(key) > 0 || persistentBlocks_.count(key) > 0;
}

void GatewaySessionStore::setPersistentBlockLocked(const std::string& key, bool blocked) {
  // changed is true only when the set really changed, so repeated calls with the same value write
  // nothing. Example: unblocking a key that was never blocked erases nothing and returns at once.
  const bool changed =
      blocked ? persistentBlocks_.insert(key).second : persistentBlocks_.erase(key) > 0;
  if (!changed || defaults_ == nullptr) {
    return;
  }
  // An empty set removes the defaults key instead of storing an empty array.
  if (persistentBlocks_.empty()) {
    defaults_->remove(std::string(kPersistentBlocksKey));
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : persistentBlocks_) {
    list.push_back(entry);
  }
  defaults_->set(std::string(kPersistentBlocksKey), std::move(list));
}

GatewayResult<std::optional<StoredGatewaySession>> GatewaySessionStore::load(
    const GatewaySessionIdentity& identity) {
  const std::string key = identity.accountKey();
  std::lock_guard lock(lock_);
  // Blocks are checked before the cache, so a blocked key reads as empty whatever the cache holds.
  if (isBlockedLocked(key)) {
    return std::optional<StoredGatewaySession>();
  }
  auto cached = cache_.find(key);
  if (cached == cache_.end()) {
    auto read = keychain_->read(key);
    if (!read.ok()) {
      return fail(GatewayFailure(read.error()));
    }
    // A validation failure is cached as the error itself, so later loads fail the same way without
    // reading the Keychain again.
    CacheEntry entry = Absent{};
    if (read.value()) {
      auto session = StoredGatewaySession::decode(*read.value());
      if (!session || session->identity != identity || session->refreshToken.empty()) {
        entry = invalidStoredSession();
      } else if (auto expiry = frontTokenExpiry(session->frontToken); !expiry.ok()) {
        entry = *expiry.error().authError();
      } else {
        entry = std::move(*session);
      }
    }
    cached = cache_.insert_or_assign(key, std::move(entry)).first;
  }
  if (const auto* session = std::get_if<StoredGatewaySession>(&cached->second)) {
    return std::optional<StoredGatewaySession>(*session);
  }
  if (const auto* error = std::get_if<GatewayAuthError>(&cached->second)) {
    return fail(GatewayFailure(*error));
  }
  return std::optional<StoredGatewaySession>();
}

GatewayStatus GatewaySessionStore::save(const StoredGatewaySession& session) {
  // Encoding runs before the lock is taken. A session that does not encode is refused without
  // touching the Keychain or any block.
  std::optional<std::string> text = session.encoded();
  if (!text) {
    return fail(GatewayFailure(GatewayAuthError::invalidResponse("invalid session tokens")));
  }
  const std::string key = session.identity.accountKey();
  std::lock_guard lock(lock_);
  if (auto written = keychain_->save(*text, key); !written.ok()) {
    return fail(GatewayFailure(written.error()));
  }
  blocked_.erase(key);
  setPersistentBlockLocked(key, false);
  cache_.insert_or_assign(key, session);
  return {};
}

GatewayStatus GatewaySessionStore::clear(const GatewaySessionIdentity& identity) {
  const std::string key = identity.accountKey();
  std::lock_guard lock(lock_);
  // The in-memory block is set before the delete, so the identity stays blocked whatever the
  // delete returns; only a later save erases it.
  blocked_.insert(key);
  if (auto removed = keychain_->remove(key); !removed.ok()) {
    // The item may still be there: keep it from coming back at the next start too.
    cache_.erase(key);
    setPersistentBlockLocked(key, true);
    return fail(GatewayFailure(removed.error()));
  }
  setPersistentBlockLocked(key, false);
  cache_.insert_or_assign(key, Absent{});
  return {};
}

bool GatewaySessionStore::isBlocked(const GatewaySessionIdentity& identity) const {
  const std::string key = identity.accountKey();
  std::lock_guard lock(lock_);
  return isBlockedLocked(key);
}

}  // namespace vorlane
