#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorlane {

// The user's defaults: one JSON object in $XDG_CONFIG_HOME/Vorlane/defaults.json, read once and
// rewritten atomically (0600, in a 0700 folder) on every change. Thread-safe: every access takes
// the store's own lock, so callers that need read-modify-write under their own lock still get a
// consistent file.
class UserDefaults {
 public:
  // The application's defaults, created on first use; none of its operations fail when the
  // config folder is missing (changes then live in memory only).
  static UserDefaults& standard();

  // A store backed by the given file (tests pass a temporary path; none keeps it in memory).
  explicit UserDefaults(std::optional<std::filesystem::path> file);

  std::optional<nlohmann::json> object(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  void remove(const std::string& key);

  // Typed reads with the usual conversions: a number or Boolean reads as a number, a numeric
  // string reads as its number, anything else as 0 / false / none.
  double doubleValue(const std::string& key) const;
  bool boolValue(const std::string& key) const;
  std::optional<std::string> stringValue(const std::string& key) const;

  // Runs `body` with the store locked, for read-modify-write sequences.
  void withLock(const std::function<void(nlohmann::json& values)>& body);

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void loadLocked();
  void persistLocked();

  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace vorlane
