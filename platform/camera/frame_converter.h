#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/camera/camera_mode.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

// One plane of a camera frame as the camera delivered it (memory the camera still owns).
struct RawPlane {
  const uint8_t* data = nullptr;
  size_t size = 0;  // readable bytes from data on
  int stride = 0;   // bytes per row; 0 means "tightly packed"
};

// A camera frame: packed formats and MJPEG use plane 0; I420 uses planes 0-2 (Y, U, V) and NV12
// planes 0-1 (Y, UV), unless plane 0 holds all planes one after the other (planeCount 1).
struct RawFrame {
  CameraPixelFormat format = CameraPixelFormat::bgrx;
  int width = 0;
  int height = 0;
  std::array<RawPlane, 3> planes{};
  int planeCount = 1;
};

// Turns camera frames into BGRA pictures that own their memory. Every frame is checked against
// the sizes it claims before a byte is read; a frame that does not fit is refused. One converter
// per stream (it keeps a JPEG decompressor); not thread-safe.
class FrameConverter {
 public:
  FrameConverter();
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // The picture size the frame decodes to (an MJPEG frame's own header decides), or nothing
  // when the frame is unreadable or larger than 7680 × 4320.
  std::optional<std::pair<int, int>> outputSize(const RawFrame& frame);

  // Converts into a buffer of exactly outputSize(frame). Returns false (and leaves the buffer's
  // contents unspecified) when the frame is malformed.
  bool convert(const RawFrame& frame, PixelBuffer& destination);

 private:
  void* jpeg_ = nullptr;
};

}  // namespace vorlane
