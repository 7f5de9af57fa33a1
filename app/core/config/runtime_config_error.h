#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane {

// A configuration the system cannot use. Every case has one user-facing English text
// (description()); the payload is the option key, the offending value or number.
class RuntimeConfigError {
 public:
  enum class Kind {
    invalidInteger,            // key
    invalidURL,                // key
    insecureURL,               // key
    invalidCamera,             // number (the index)
    invalidOutputJPEGQuality,  // number (the quality)
    invalidOutputPreset,       // key, value
    invalidGoogleClientID,     // value
    invalidDemoProMode,        // value
    invalidDemoAutostart,      // value
    invalidDemoUpload,         // value
    invalidDemoPace,           // value
    invalidDemoEnvironment,    // value
    invalidDemoServerURL,
    insecureDemoServerURL,
    invalidDemoServerPin,
    // A value that is written to the settings file holds a line break, which would inject
    // further keys into the file.
    lineBreakInValue,  // key
  };

  RuntimeConfigError() = default;

  static RuntimeConfigError invalidInteger(std::string key);
  static RuntimeConfigError invalidURL(std::string key);
  static RuntimeConfigError insecureURL(std::string key);
  static RuntimeConfigError invalidCamera(int64_t index);
  static RuntimeConfigError invalidOutputJPEGQuality(int64_t quality);
  static RuntimeConfigError invalidOutputPreset(std::string key, std::string value);
  static RuntimeConfigError invalidGoogleClientID(std::string value);
  static RuntimeConfigError invalidDemoProMode(std::string value);
  static RuntimeConfigError invalidDemoAutostart(std::string value);
  static RuntimeConfigError invalidDemoUpload(std::string value);
  static RuntimeConfigError invalidDemoPace(std::string value);
  static RuntimeConfigError invalidDemoEnvironment(std::string value);
  static RuntimeConfigError invalidDemoServerURL();
  static RuntimeConfigError insecureDemoServerURL();
  static RuntimeConfigError invalidDemoServerPin();
  static RuntimeConfigError lineBreakInValue(std::string key);

  Kind kind() const { return kind_; }
  // The option or settings key, for the cases that carry one.
  const std::string& key() const { return key_; }
  // The offending value as written, for the cases that carry one.
  const std::string& value() const { return value_; }
  // The index or quality of invalidCamera and invalidOutputJPEGQuality.
  int64_t number() const { return number_; }

  // The user-facing text.
  std::string description() const;

  bool operator==(const RuntimeConfigError&) const = default;

 private:
  RuntimeConfigError(Kind kind, std::string key, std::string value, int64_t number);

  Kind kind_ = Kind::invalidURL;
  std::string key_;
  std::string value_;
  int64_t number_ = 0;
};

// Google's suffix of OAuth client identifiers (27 characters).
inline constexpr std::string_view kGoogleClientIDSuffix = ".apps.googleusercontent.com";

}  // namespace vorlane
