/*
 * Persists the current user profile as encoded JSON text under one defaults key, and a per-account
 * waitlist map under another. Every defaults access holds the store's mutex. save and clear
 * release it before postChange, which reloads the profile and posts it through the notification
 * centre. Waitlist accounts and entries pass through jsonSafe on both write and read, so an
 * account with non-UTF-8 bytes maps to the same key both ways.
 */
#include "app/core/stores/user_profile_store.h"

#include <map>

#include "app/core/config/account_key.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

// The waitlist value as a text-to-text map; none when missing or of another shape.
std::optional<std::map<std::string, std::string>> waitlistOf(const nlohmann::json* value) {
  // A single non-string value makes the whole map unreadable. The setter then starts from an empty
  // map, and the other entries are not carried over.
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> entries;
  for (const auto& [key, entry] : value->items()) {
    if (!entry.is_string()) {
      return std::nullopt;
    }
    entries.emplace(key, entry.get<std::string>());
  }
  return entries;
}

// The defaults file is JSON, which holds only UTF-8 text: bytes that are not UTF-8 become U+FFFD,
// the same way on writing and on reading, so the entry of such an account is still found.
std::string jsonSafe(std::string_view text) {
  // Valid text is returned as is. Otherwise each position where decodeUtf8 reports length 0
  // becomes U+FFFD and the scan advances one byte, so "a\xFFb" becomes "a", U+FFFD, "b".
  if (isValidUtf8(text)) {
    return std::string(text);
  }
  std::string safe;
  size_t offset = 0;
  while (offset < text.size()) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      safe += "\xEF\xBF\xBD";
      ++offset;
    } else {
      safe.append(text.substr(offset, decoded.length));
      offset += decoded.length;
    }
  }
  return safe;
}

std::string waitlistAccount(std::string_view gateway, std::string_view email) {
  return jsonSafe(accountKey(gateway, email));
}

// The pointer points into values and is valid only while values is unchanged. The setter reads it
// before rewriting the map.
const nlohmann::json* findKey(const nlohmann::json& values, std::string_view key) {
  auto found = values.find(std::string(key));
  return found == values.end() ? nullptr : &*found;
}

}  // namespace

// Built once on first call, bound to the standard defaults and the shared notification centre.
std::shared_ptr<UserProfileStore> UserProfileStore::shared() {
  static const std::shared_ptr<UserProfileStore> store =
      std::make_shared<UserProfileStore>(UserDefaults::standard(), NotificationCenter::shared());
  return store;
}

UserProfileStore::UserProfileStore(UserDefaults& defaults, NotificationCenter& center,
                                   std::string key)
    : defaults_(defaults), key_(std::move(key)), center_(center) {}

// The caller holds lock_. A missing key and text that fails to decode both read as no profile.
std::optional<UserProfile> UserProfileStore::loadLocked() const {
  auto stored = defaults_.stringValue(key_);
  if (!stored) {
    return std::nullopt;
  }
  return UserProfile::decode(*stored);
}

std::optional<UserProfile> UserProfileStore::load() const {
  std::lock_guard lock(lock_);
  return loadLocked();
}

// With notify false, the value is written and observers are not told.
void UserProfileStore::save(const UserProfile& profile, bool notify) {
  {
    std::lock_guard lock(lock_);
    defaults_.set(key_, profile.encoded());
  }
  if (notify) {
    postChange();
  }
}

void UserProfileStore::clear(bool notify) {
  {
    std::lock_guard lock(lock_);
    defaults_.remove(key_);
  }
  if (notify) {
    postChange();
  }
}

// Observers receive a copy of what is stored now, or an empty std::any when nothing is stored or
// it does not decode.
void UserProfileStore::postChange() {
  // Read back with the lock taken again, and post with it released: observers may call back in.
  auto current = load();
  std::any object;
  if (current) {
    object = *current;
  }
  center_.post(notifications::kUserProfileStoreDidChange, std::move(object));
}

// The account is computed before taking lock_. The whole waitlist map is then read, updated and
// rewritten inside defaults_.withLock, and a second entry for the same account replaces the first.
void UserProfileStore::setTarvelWaitlistEntry(std::string_view entry, std::string_view gateway,
                                              std::string_view email) {
  const std::string account = waitlistAccount(gateway, email);
  std::lock_guard lock(lock_);
  defaults_.withLock([&](nlohmann::json& values) {
    auto entries = waitlistOf(findKey(values, tarvelWaitlistKey))
                       .value_or(std::map<std::string, std::string>());
    entries[account] = jsonSafe(entry);
    values[std::string(tarvelWaitlistKey)] = entries;
  });
}

// Uses the same jsonSafe account mapping as the setter, so the lookup key matches. A missing or
// malformed map, or no entry, gives none. The returned entry is the stored jsonSafe text.
std::optional<std::string> UserProfileStore::tarvelWaitlistEntry(std::string_view gateway,
                                                                 std::string_view email) const {
  const std::string account = waitlistAccount(gateway, email);
  std::lock_guard lock(lock_);
  auto stored = defaults_.object(std::string(tarvelWaitlistKey));
  auto entries = waitlistOf(stored ? &*stored : nullptr);
  if (!entries) {
    return std::nullopt;
  }
  auto found = entries->find(account);
  if (found == entries->end()) {
    return std::nullopt;
  }
  return found->second;
}

// Removes the whole map, for every gateway and email at once.
void UserProfileStore::clearTarvelWaitlist() {
  std::lock_guard lock(lock_);
  defaults_.remove(std::string(tarvelWaitlistKey));
}

}  // namespace vorlane
