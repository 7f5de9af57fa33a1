#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/camera/camera_backend.h"

// Camera modes and the choice of the one to ask a camera for.
namespace vorlane {

// The pixel layouts a camera stream is converted from.
enum class CameraPixelFormat { bgrx, bgra, i420, nv12, yuy2, mjpeg };

std::string_view name(CameraPixelFormat format);

struct FrameRate {
  int numerator = 0;
  int denominator = 1;
  double fps() const {
    return denominator > 0 ? static_cast<double>(numerator) / denominator : 0.0;
  }
  bool operator==(const FrameRate&) const = default;
};

// A mode a camera offers: one pixel format, a size (fixed when min equals max, else any size in
// the range) and frame rates (a list, or a range from rates[0] to rates[1] when rateIsRange).
struct CameraMode {
  CameraPixelFormat format = CameraPixelFormat::bgrx;
  int minWidth = 0;
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
  std::vector<FrameRate> rates;
  bool rateIsRange = false;
};

// One concrete choice.
struct CameraModeChoice {
  CameraPixelFormat format = CameraPixelFormat::bgrx;
  int width = 0;
  int height = 0;
  FrameRate rate;
  bool operator==(const CameraModeChoice&) const = default;
};

// Picks the mode to ask the camera for: first the frame rate (the rate nearest to the wanted one
// from above, else the highest below it; modes that reach the wanted rate rank alike), then the
// size (exactly the wanted size; else the smallest that covers it; else the largest), then the
// cheapest format to convert. A camera that lacks the wanted size is never forced into it.
// Nothing when no mode is usable.
std::optional<CameraModeChoice> chooseCameraMode(const std::vector<CameraMode>& modes,
                                                 const CameraStreamRequest& request);

}  // namespace vorlane
