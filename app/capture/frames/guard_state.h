#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/pixel_buffer.h"
#include "platform/media/text_picture.h"

// The render server's guard state of a frame (DemoGuardState, declared with PixelBuffer): its
// JSON decoding, its attachment to decoded frames, and the amber badge the preview shows on held
// frames.
namespace vorlane {

// Guard blocks larger than this are refused before parsing (the frame message's 16-bit length
// cannot announce more anyway).
inline constexpr size_t kMaxGuardStateJsonSize = 65535;
// Nesting deeper than this is refused before parsing.
inline constexpr int kMaxGuardStateJsonDepth = 16;

// Decodes the UTF-8 JSON of a guard state. The value must be an object; "hold" absent or null is
// false, a Boolean is taken, and any other type fails the whole decoding; a "trust" that is not
// an object with numeric "upper" and "lower" is no trust; a "why" that is not an array of strings
// is an empty list. Unknown keys are ignored. None on failure.
std::optional<DemoGuardState> decodeDemoGuardState(const uint8_t* data, size_t size);

// Stores the state on the buffer, or removes the buffer's state when there is none.
void attachGuardState(const std::optional<DemoGuardState>& state, PixelBuffer& buffer);
// The buffer's state, when it carries one.
std::optional<DemoGuardState> attachedGuardState(const PixelBuffer& buffer);

// The badge text: "HOLD" plus the weak face parts ("глаза" for upper trust below 0.8, "рот" for
// lower trust below 0.8, joined with "+"), " · ", and the reasons joined with ", " or "возврат".
std::string guardLabel(const DemoGuardState& state);

// Amber, sRGB (1, 0.8, 0, 1).
inline constexpr TextColor kGuardOverlayColor{1.0, 0.8, 0.0, 1.0};
TextColor guardOverlayColor();

// The badge's text attributes: the UI font at 11 points, semibold, black.
TextStyle guardLabelTextStyle();

// The badge's size for a label measuring `textWidth` × `textHeight` points: points are
// (ceil(w) + 8, ceil(h) + 4); pixels are points × max(scale, 1), each truncated.
struct GuardBadgeGeometry {
  double scale = 1;
  double pointWidth = 0;
  double pointHeight = 0;
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool operator==(const GuardBadgeGeometry&) const = default;
};
GuardBadgeGeometry guardBadgeGeometry(double textWidth, double textHeight, double scale);

// The rendered badge: the text at (4, 2) points on the amber colour.
struct GuardLabelImage {
  std::shared_ptr<PixelBuffer> pixels;
  double pointWidth = 0;
  double pointHeight = 0;
};

// None when the picture cannot be made (then the preview draws no badge).
std::optional<GuardLabelImage> renderGuardLabel(std::string_view text, double scale);

}  // namespace vorlane
