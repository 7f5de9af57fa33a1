#pragma once

#include <string>

namespace vorlane {

// One camera the user can choose: its stable unique identifier and the name shown in lists.
struct CameraDeviceOption {
  std::string uniqueID;
  std::string displayName;

  bool operator==(const CameraDeviceOption&) const = default;
};

}  // namespace vorlane
