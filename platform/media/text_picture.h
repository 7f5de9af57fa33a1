#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/pixel_buffer.h"

// Text drawn into pictures outside the UI (placeholders, badges), with Cairo and Pango. Sizes and
// positions are in the picture's units before `scale` is applied ("points"); the DejaVu families
// ship with the system ("DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif").
namespace vorlane {

// A colour with straight (not premultiplied) components in 0-1.
struct TextColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const TextColor&) const = default;

  // From 0xAARRGGBB.
  static constexpr TextColor fromArgb(uint32_t argb) {
    return TextColor{((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                     (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0};
  }
};

enum class FontWeight { regular, semibold, bold };

struct TextStyle {
  std::string family = "DejaVu Sans";
  // The font's size in points (one point is one picture pixel at scale 1).
  double size = 12;
  FontWeight weight = FontWeight::regular;
  TextColor color{1, 1, 1, 1};
};

// The measurements of one line of text, in points. `advance` is the logical box (the width the
// line occupies when typeset and its line height); `ink` the box of the drawn glyphs, relative
// to the logical box's top-left corner. `baseline` is the distance from the logical top to the
// baseline.
struct TextMetrics {
  double advanceWidth = 0;
  double lineHeight = 0;
  double baseline = 0;
  double inkX = 0;
  double inkY = 0;
  double inkWidth = 0;
  double inkHeight = 0;
};

TextMetrics measureText(std::string_view text, const TextStyle& style);

enum class HorizontalPlacement {
  atX,               // the logical box's left edge at `x`
  centredByAdvance,  // the logical box centred in the picture
  centredByInk,      // the drawn glyphs centred in the picture
};

enum class VerticalPlacement {
  topAtY,        // the logical box's top edge at `y`
  baselineAtY,   // the baseline at `y` (counted from the top)
  centredByInk,  // the drawn glyphs centred in the picture
};

struct TextDrawing {
  // Fills the whole picture first (straight colour); otherwise the text is drawn over the pixels.
  std::optional<TextColor> background;
  HorizontalPlacement horizontal = HorizontalPlacement::centredByInk;
  VerticalPlacement vertical = VerticalPlacement::centredByInk;
  double x = 0;
  double y = 0;
  // Points to pixels: the drawing's coordinates and sizes are multiplied by it.
  double scale = 1;
  // Draws everything mirrored left to right (the picture reads mirrored).
  bool mirrored = false;
};

// Draws one line of text into the picture. The picture keeps Cairo's pixel format: BGRA in memory
// with premultiplied alpha (opaque pixels are plain BGRA). False when Cairo or Pango fail.
[[nodiscard]] bool drawText(PixelBuffer& picture, std::string_view text, const TextStyle& style,
                            const TextDrawing& drawing);
// The same on BGRA8 pixels outside a PixelBuffer (a mapped stream buffer, say); `stride` must be a
// multiple of 4 and at least 4 × width.
[[nodiscard]] bool drawText(uint8_t* pixels, int width, int height, size_t stride,
                            std::string_view text, const TextStyle& style,
                            const TextDrawing& drawing);

}  // namespace vorlane
