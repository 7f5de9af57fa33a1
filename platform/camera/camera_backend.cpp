/*
 * Recognises the application's own virtual camera by an exact match on its ID, display name or
 * manufacturer.
 */
#include "platform/camera/camera_backend.h"

namespace vorlane {

bool isVorlaneVirtualCamera(const CameraDevice& device) {
  return device.uniqueID == kVirtualCameraName || device.displayName == kVirtualCameraName ||
         device.manufacturer == kVirtualCameraName;
}

}  // namespace vorlane
