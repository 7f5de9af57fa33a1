#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/media/pixel_buffer.h"

// The virtual camera's contract, shared by the camera extension (which publishes it) and the
// application's sink writer (which feeds it): one device named "Vorlane" with a source stream that
// video apps read and a sink stream that the application writes, both carrying BGRA 1920 x 1080
// frames at 30 frames a second.
namespace vorlane::vcam {

inline constexpr std::string_view kDeviceName = "Vorlane";
inline constexpr std::string_view kModelUID = "Vorlane.FrameProtocol2";
inline constexpr std::string_view kManufacturer = "Vorlane";
inline constexpr std::string_view kSourceStreamName = "Vorlane.Video";
inline constexpr std::string_view kSinkStreamName = "Vorlane.Video.Sink";

inline constexpr int kFrameWidth = 1920;
inline constexpr int kFrameHeight = 1080;
inline constexpr int kFramesPerSecond = 30;
// One frame at 30 frames a second, rounded down to whole nanoseconds.
inline constexpr uint64_t kFrameDurationNs = 1'000'000'000ULL / kFramesPerSecond;

// Read-only BGRA8 pixels, `stride` bytes from one row to the next.
struct FrameView {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  int width = 0;
  int height = 0;
};

inline FrameView frameViewOf(const PixelBuffer& buffer) {
  return FrameView{buffer.data(), buffer.stride(), buffer.width(), buffer.height()};
}

enum class VcamErrorKind {
  // The sink stream's queue holds a frame the extension has not taken yet.
  queueFull,
  // The stream is not running (not linked, not negotiated, or stopped).
  notStreaming,
  // The device, stream or node is not (or no longer) there.
  noSuchObject,
  // A peer did not answer in time.
  timedOut,
  // The media server or session manager refused the request.
  refused,
  // The frame does not have the stream's size.
  invalidFrame,
  // The connection to the media server is gone.
  disconnected,
  // Another failure reported by the media server, with its error number.
  system,
};

struct VcamError {
  VcamErrorKind kind = VcamErrorKind::system;
  // For `system`: the media server's negative error number.
  int systemCode = 0;
  // Extra words from the media server, when it gave any.
  std::string detail;

  // A signed number for logs: the error number for `system`, a fixed project code otherwise.
  int32_t status() const;
  // One English sentence.
  std::string description() const;

  static VcamError of(VcamErrorKind kind, std::string detail = {}) {
    return VcamError{kind, 0, std::move(detail)};
  }
  static VcamError fromErrno(int negativeErrno, std::string detail = {}) {
    return VcamError{VcamErrorKind::system, negativeErrno, std::move(detail)};
  }
};

}  // namespace vorlane::vcam
