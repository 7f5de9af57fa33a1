#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/vcam/vcam_types.h"

// Conversion of the virtual camera's BGRA frames into the formats camera readers ask for.
namespace vorlane::vcam {

enum class PixelFormat {
  bgra,  // B, G, R, A bytes: the frame contract's own format
  bgrx,  // B, G, R, unused
  rgba,  // R, G, B, A
  rgbx,  // R, G, B, unused
  yuy2,  // packed 4:2:2, Y0 U Y1 V (BT.601, limited range)
  i420,  // planar 4:2:0, Y plane then U then V in one block (BT.601, limited range)
};

// The formats a source offers, best first: BGRA needs no conversion.
inline constexpr PixelFormat kSourceFormats[] = {PixelFormat::bgra, PixelFormat::bgrx,
                                                 PixelFormat::rgba, PixelFormat::rgbx,
                                                 PixelFormat::yuy2, PixelFormat::i420};

std::string_view formatName(PixelFormat format);

// One picture of the format as one block of memory.
struct FrameLayout {
  // Bytes per row of the first (or only) plane.
  size_t stride = 0;
  // Bytes of the whole picture.
  size_t size = 0;
};

FrameLayout layoutOf(PixelFormat format, int width, int height);

// Writes the BGRA frame into `destination` in the given format and layoutOf()'s layout. False
// (nothing written) when the frame is empty or `destination` is smaller than the layout's size.
[[nodiscard]] bool convertFrame(const FrameView& source, PixelFormat format,
                                std::span<uint8_t> destination);

}  // namespace vorlane::vcam
