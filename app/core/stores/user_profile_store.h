#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/notifications/notification_center.h"
#include "platform/defaults/user_defaults.h"

namespace vorlane {

// The signed-in account's profile.
struct UserProfile {
  int64_t id = 0;
  std::string email;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;

  bool operator==(const UserProfile& other) const = default;

  // The first name when present and not empty; else the e-mail's first non-empty piece between
  // "@" signs; else the e-mail itself.
  std::string displayName() const;

  // {"id", "email"} always, "firstName" and "lastName" only when present.
  nlohmann::json toJSON() const;
  // Needs an integer "id" and a string "email"; the names may be absent or null; other keys are
  // ignored. None for anything else.
  static std::optional<UserProfile> fromJSON(const nlohmann::json& json);
  // The compact JSON text, and its reverse (none when the text is not a profile).
  std::string encoded() const;
  static std::optional<UserProfile> decode(std::string_view text);
};

// The profile and the Loop-waitlist record in the user defaults. Reached from several threads:
// one lock serialises every access of the store to the defaults, and notifications are posted
// only after it is released.
class UserProfileStore final {
 public:
  static constexpr std::string_view profileKey = "vorlane.user_profile";
  static constexpr std::string_view tarvelWaitlistKey = "vorlane.tarvel_waitlist";

  // The process-wide store over the standard user defaults and the default notification centre.
  static std::shared_ptr<UserProfileStore> shared();

  // `defaults` and `center` must outlive the store. Tests pass defaults over a temporary file
  // and a private centre.
  explicit UserProfileStore(UserDefaults& defaults,
                            NotificationCenter& center = NotificationCenter::shared(),
                            std::string key = std::string(profileKey));

  // The stored profile; none when nothing is stored or it does not decode.
  std::optional<UserProfile> load() const;
  // Stores the profile; with notify, posts "UserProfileStoreDidChange" with the profile read
  // back as its object.
  void save(const UserProfile& profile, bool notify = true);
  // Removes the stored profile; with notify, posts "UserProfileStoreDidChange" with the profile
  // read back (normally no object).
  void clear(bool notify = true);

  // Records the Loop-waitlist entry (the e-mail that joined) of the account of that gateway
  // address and e-mail, replacing an earlier one. Posts nothing.
  void setTarvelWaitlistEntry(std::string_view entry, std::string_view gateway,
                              std::string_view email);
  // The recorded entry of that account, or none.
  std::optional<std::string> tarvelWaitlistEntry(std::string_view gateway,
                                                 std::string_view email) const;
  // Forgets every waitlist entry (the settings reset). Posts nothing.
  void clearTarvelWaitlist();

 private:
  std::optional<UserProfile> loadLocked() const;
  void postChange();

  UserDefaults& defaults_;
  const std::string key_;
  NotificationCenter& center_;
  mutable std::mutex lock_;
};

}  // namespace vorlane
