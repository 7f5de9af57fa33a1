/*
 * Builds each kind of configuration error through a named factory and turns it into its
 * user-facing text. Every factory calls the private four-field constructor and fills only the
 * payload its kind uses, leaving the rest empty or zero. Two errors of the same kind and payload
 * therefore compare equal under the defaulted ==. description() switches on the kind and splices
 * key_, value_ or number_ into a fixed English sentence. The loading and settings code return
 * these errors through fail().
 */
#include "app/core/config/runtime_config_error.h"

#include "platform/base/numbers.h"

namespace vorlane {

// Key and value are taken by value and moved into the fields, so a caller that moves its strings
// in pays for no second copy.
RuntimeConfigError::RuntimeConfigError(Kind kind, std::string key, std::string value,
                                       int64_t number)
    : kind_(kind), key_(std::move(key)), value_(std::move(value)), number_(number) {}

RuntimeConfigError RuntimeConfigError::invalidInteger(std::string key) {
  // The unused value and number stay empty and zero; this matters because operator== compares
  // every field.
  return {Kind::invalidInteger, std::move(key), {}, 0};
}
RuntimeConfigError RuntimeConfigError::invalidURL(std::string key) {
  return {Kind::invalidURL, std::move(key), {}, 0};
}
RuntimeConfigError RuntimeConfigError::insecureURL(std::string key) {
  return {Kind::insecureURL, std::move(key), {}, 0};
}
// Carries only the rejected index, printed through formatInt: invalidCamera(-1) reads "Config
// value 'camera_id' must be >= 0, got -1".
RuntimeConfigError RuntimeConfigError::invalidCamera(int64_t index) {
  return {Kind::invalidCamera, {}, {}, index};
}
// For example, invalidOutputJPEGQuality(0) reads "output_jpeg_quality must be 1…100, got 0".
RuntimeConfigError RuntimeConfigError::invalidOutputJPEGQuality(int64_t quality) {
  return {Kind::invalidOutputJPEGQuality, {}, {}, quality};
}
// Keeps both the key and the raw word, because applySettings raises this for output_preset and for
// proxy_input_preset, and the message must name which one.
RuntimeConfigError RuntimeConfigError::invalidOutputPreset(std::string key, std::string value) {
  return {Kind::invalidOutputPreset, std::move(key), std::move(value), 0};
}
// Only the value is kept, since the message always names --google-client-id.
RuntimeConfigError RuntimeConfigError::invalidGoogleClientID(std::string value) {
  return {Kind::invalidGoogleClientID, {}, std::move(value), 0};
}
RuntimeConfigError RuntimeConfigError::invalidDemoProMode(std::string value) {
  return {Kind::invalidDemoProMode, {}, std::move(value), 0};
}
RuntimeConfigError RuntimeConfigError::invalidDemoAutostart(std::string value) {
  return {Kind::invalidDemoAutostart, {}, std::move(value), 0};
}
RuntimeConfigError RuntimeConfigError::invalidDemoUpload(std::string value) {
  return {Kind::invalidDemoUpload, {}, std::move(value), 0};
}
RuntimeConfigError RuntimeConfigError::invalidDemoPace(std::string value) {
  return {Kind::invalidDemoPace, {}, std::move(value), 0};
}
RuntimeConfigError RuntimeConfigError::invalidDemoEnvironment(std::string value) {
  return {Kind::invalidDemoEnvironment, {}, std::move(value), 0};
}
// The three demo-server cases carry no payload; their messages are fixed and never echo the URL or
// pin text.
RuntimeConfigError RuntimeConfigError::invalidDemoServerURL() {
  return {Kind::invalidDemoServerURL, {}, {}, 0};
}
RuntimeConfigError RuntimeConfigError::insecureDemoServerURL() {
  return {Kind::insecureDemoServerURL, {}, {}, 0};
}
RuntimeConfigError RuntimeConfigError::invalidDemoServerPin() {
  return {Kind::invalidDemoServerPin, {}, {}, 0};
}
// Names the key whose value held a line break; the value itself is not stored in the error.
RuntimeConfigError RuntimeConfigError::lineBreakInValue(std::string key) {
  return {Kind::lineBreakInValue, std::move(key), {}, 0};
}

// Builds a fresh string per case; key_ and value_ are spliced in as given, with no escaping beyond
// the surrounding apostrophes.
std::string RuntimeConfigError::description() const {
  switch (kind_) {
    case Kind::invalidInteger:
      return "Config value '" + key_ + "' must be an integer";
    case Kind::invalidURL:
      return "Config value '" + key_ + "' must be a valid http(s) URL";
    case Kind::insecureURL:
      return "Config value '" + key_ +
             "' must use https:// for remote hosts; plaintext http:// is only allowed for "
             "localhost";
    case Kind::invalidCamera:
      return "Config value 'camera_id' must be >= 0, got " + formatInt(number_);
    case Kind::invalidOutputJPEGQuality:
      return "output_jpeg_quality must be 1\u2026100, got " + formatInt(number_);
    case Kind::invalidOutputPreset:
      return key_ + " must be fullhd, hd, halfhd, or quarterhd; got '" + value_ + "'";
    case Kind::invalidGoogleClientID:
      return "--google-client-id must end in " + std::string(kGoogleClientIDSuffix) + "; got '" +
             value_ + "'";
    case Kind::invalidDemoProMode:
      return "--demo-pro-mode must be classic or quality; got '" + value_ + "'";
    case Kind::invalidDemoAutostart:
      return "--demo-autostart must be pro or loop; got '" + value_ + "'";
    case Kind::invalidDemoUpload:
      // One kind covers three options: codec, bit rate and resolution. The text therefore lists
      // all three ranges, and applyLaunchOptions passes whichever raw text failed.
      return "--demo-upload must be jpeg or h264, --demo-upload-kbps 200\u202620000, "
             "--demo-pro-resolution 640x360, 960x540, 1280x720 or 1920x1080; got '" +
             value_ + "'";
    case Kind::invalidDemoPace:
      return "--demo-pace must be asap or deadline; got '" + value_ + "'";
    case Kind::invalidDemoEnvironment:
      return "--demo-env must be prod or dev; got '" + value_ + "'";
    case Kind::invalidDemoServerURL:
      return "--demo-server must be a ws:// or wss:// URL with a host";
    case Kind::insecureDemoServerURL:
      return "--demo-server must use wss:// for remote hosts; plaintext ws:// is only allowed for "
             "localhost";
    case Kind::invalidDemoServerPin:
      return "--demo-server-pin must be a certificate's SHA-256: 64 hex digits, colons allowed";
    case Kind::lineBreakInValue:
      return "Config value '" + key_ + "' must not contain a line break";
  }
  // Reached only when kind_ holds a value outside the enumerators; the result is then an empty
  // description.
  return {};
}

}  // namespace vorlane
