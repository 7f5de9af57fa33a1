#pragma once

#include <optional>
#include <string_view>

#include "app/capture/frames/face_reference.h"
#include "platform/base/bytes.h"

namespace vorlane {

// The application's camera access, in this order of cases.
enum class CameraAuthorizationStatus { notDetermined, denied, restricted, authorized, unknown };

// The case name ("notDetermined", ...).
std::string_view rawValue(CameraAuthorizationStatus status);
// Exactly the five case names.
std::optional<CameraAuthorizationStatus> cameraAuthorizationStatusFromRawValue(
    std::string_view raw);
// From the camera backend's access value (camera_access): 0 not determined, 1 restricted,
// 2 denied, 3 authorized, anything else unknown.
CameraAuthorizationStatus cameraAuthorizationStatusFromSystem(int status);

}  // namespace vorlane
