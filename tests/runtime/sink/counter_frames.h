#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/pixel_buffer.h"
#include "platform/media/scaler.h"
#include "platform/media/text_picture.h"
#include "platform/vcam/vcam_types.h"

// Frames that carry their own number, for the end-to-end tests: the top-left pixel encodes the
// number (red = high byte, green = low byte, blue = 0xA5 as a marker) and the number is drawn
// large in the middle, so a reader can tell exactly which frame it received.
namespace vorlane::testing {

inline constexpr uint8_t kCounterMarker = 0xA5;

inline uint32_t counterColour(uint32_t n) {
  return 0xFF000000u | ((n >> 8) & 0xFF) << 16 | (n & 0xFF) << 8 | kCounterMarker;
}

inline std::shared_ptr<PixelBuffer> counterFrame(uint32_t n) {
  auto frame = PixelBuffer::create(vcam::kFrameWidth, vcam::kFrameHeight);
  fillBgra(*frame, counterColour(n));
  TextStyle style;
  style.family = "DejaVu Sans Mono";
  style.size = 200;
  style.weight = FontWeight::bold;
  (void)drawText(*frame, std::to_string(n), style, TextDrawing{});
  return frame;
}

// The number of a counter frame; none for any other picture.
inline std::optional<uint32_t> counterOf(const vcam::FrameView& frame) {
  const uint8_t* first = frame.data;
  if (first[0] != kCounterMarker || first[3] != 0xFF) {
    return std::nullopt;
  }
  return (static_cast<uint32_t>(first[2]) << 8) | first[1];
}

}  // namespace vorlane::testing
