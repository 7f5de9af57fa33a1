/*
 * Holds the defaults as one JSON object in memory behind a mutex. It is loaded from the file once
 * at construction and written back after each change that goes through set, remove or withLock.
 * The typed reads go through object, which copies the value under the lock, and then convert it
 * outside the lock.
 */
#include "platform/defaults/user_defaults.h"

#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/paths/paths.h"

namespace vorlane {

namespace {

// A defaults file is small; anything larger is not ours to parse.
constexpr size_t kMaxDefaultsBytes = 4 * 1024 * 1024;

// Numbers pass through, true/false become 1/0, a string such as " 2.5 " is trimmed and parsed to
// 2.5, and an unparseable string, null, array or object gives 0.
double jsonAsDouble(const nlohmann::json& value) {
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_string()) {
    return parseDouble(trimmed(value.get<std::string>())).value_or(0);
  }
  return 0;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  // Created on first call and never deleted, so it stays usable while other static objects are
  // torn down.
  static UserDefaults* defaults = [] {
    auto config = paths::configHome();
    std::optional<std::filesystem::path> file;
    // Without a config home the store has no file and keeps changes in memory only.
    if (config) {
      file = *config / "Vorlane" / "defaults.json";
    }
    return new UserDefaults(file);
  }();
  return *defaults;
}

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  // The lock is taken only so that loadLocked runs under the mutex as its name requires.
  std::lock_guard lock(mutex_);
  loadLocked();
}

void UserDefaults::loadLocked() {
  if (!file_) {
    return;
  }
  const auto contents = paths::readFile(*file_, kMaxDefaultsBytes);
  if (!contents) {
    return;
  }
  // Parsed without exceptions: malformed text or a top-level value that is not an object leaves
  // the empty object in place.
  auto parsed = nlohmann::json::parse(*contents, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    values_ = std::move(parsed);
  }
}

void UserDefaults::persistLocked() {
  if (!file_) {
    return;
  }
  // If the folder cannot be made, the change stays in memory and nothing is written.
  if (!paths::ensurePrivateDirectory(file_->parent_path())) {
    return;
  }
  // Text that is not UTF-8 is stored with replacement characters rather than making the dump throw.
  paths::writeFileAtomically(
      *file_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) {
    return std::nullopt;
  }
  return *found;
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  // Writes the file even when the new value equals the old one.
  values_[key] = std::move(value);
  persistLocked();
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // erase returns how many keys went; removing an absent key does not rewrite the file.
  if (values_.erase(key) > 0) {
    persistLocked();
  }
}

double UserDefaults::doubleValue(const std::string& key) const {
  auto value = object(key);
  return value ? jsonAsDouble(*value) : 0;
}

bool UserDefaults::boolValue(const std::string& key) const {
  // Goes through the number conversion, so "1" and true read as true, while "false", "yes" and
  // "0.0" read as false.
  return doubleValue(key) != 0;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
  auto value = object(key);
  // Only JSON strings count: a stored number 5 yields none, not "5".
  if (!value || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

void UserDefaults::withLock(const std::function<void(nlohmann::json& values)>& body) {
  std::lock_guard lock(mutex_);
  // The copy is kept both to restore the store and to tell whether anything changed.
  const nlohmann::json before = values_;
  body(values_);
  // If the body replaced the whole value with a non-object, the snapshot is restored and nothing
  // is written.
  if (!values_.is_object()) {
    values_ = before;
    return;
  }
  if (values_ != before) {
    persistLocked();
  }
}

}  // namespace vorlane
