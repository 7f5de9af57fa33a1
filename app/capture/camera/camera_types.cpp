/*
 * Converts the camera authorization status between its enum cases, their case-name strings and the
 * camera backend's integer access values.
 */
#include "app/capture/camera/camera_types.h"

#include "platform/camera/camera_backend.h"

namespace vorlane {

std::string_view rawValue(CameraAuthorizationStatus status) {
  switch (status) {
    case CameraAuthorizationStatus::notDetermined:
      return "notDetermined";
    case CameraAuthorizationStatus::denied:
      return "denied";
    case CameraAuthorizationStatus::restricted:
      return "restricted";
    case CameraAuthorizationStatus::authorized:
      return "authorized";
    case CameraAuthorizationStatus::unknown:
      return "unknown";
  }
  // Reached only for a value outside the five cases, such as one cast from an integer.
  return "unknown";
}

std::optional<CameraAuthorizationStatus> cameraAuthorizationStatusFromRawValue(
    std::string_view raw) {
  // Each case is tried against rawValue, so only an exact, case-sensitive case name matches;
  // "Authorized" or an unknown word gives nothing.
  for (auto status : {CameraAuthorizationStatus::notDetermined, CameraAuthorizationStatus::denied,
                      CameraAuthorizationStatus::restricted, CameraAuthorizationStatus::authorized,
                      CameraAuthorizationStatus::unknown}) {
    if (rawValue(status) == raw) {
      return status;
    }
  }
  return std::nullopt;
}

CameraAuthorizationStatus cameraAuthorizationStatusFromSystem(int status) {
  switch (status) {
    case camera_access::notDetermined:
      return CameraAuthorizationStatus::notDetermined;
    case camera_access::restricted:
      return CameraAuthorizationStatus::restricted;
    case camera_access::denied:
      return CameraAuthorizationStatus::denied;
    case camera_access::authorized:
      return CameraAuthorizationStatus::authorized;
    // Any backend value other than the four camera_access constants becomes unknown rather than an
    // error.
    default:
      return CameraAuthorizationStatus::unknown;
  }
}

}  // namespace vorlane
