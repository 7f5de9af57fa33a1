/*
 * Converts a BGRA frame view into one of six pixel formats with libyuv. The destination is tightly
 * packed, with the stride and size that layoutOf gives for that format. convertFrame calls
 * layoutOf itself, so a buffer sized by layoutOf for the same format and dimensions is always
 * large enough. formatName gives short display names.
 */
#include "platform/vcam/pixel_conversion.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

namespace vorlane::vcam {

std::string_view formatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::bgra:
      return "BGRA";
    case PixelFormat::bgrx:
      return "BGRx";
    case PixelFormat::rgba:
      return "RGBA";
    case PixelFormat::rgbx:
      return "RGBx";
    case PixelFormat::yuy2:
      return "YUY2";
    case PixelFormat::i420:
      return "I420";
  }
  return "?";
}

FrameLayout layoutOf(PixelFormat format, int width, int height) {
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  switch (format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx:
    case PixelFormat::rgba:
    case PixelFormat::rgbx:
      // Four bytes per pixel: 1920 x 1080 gives stride 7680 and size 8294400.
      return FrameLayout{w * 4, w * 4 * h};
    case PixelFormat::yuy2: {
      // YUY2 packs two pixels into four bytes, rounding odd widths up: width 3 gives stride 8.
      const size_t stride = ((w + 1) / 2) * 4;
      return FrameLayout{stride, stride * h};
    }
    case PixelFormat::i420: {
      const size_t chromaStride = (w + 1) / 2;
      const size_t chromaRows = (h + 1) / 2;
      // A full Y plane followed by U and V planes at half size, rounded up: 1920 x 1080 gives
      // 2073600 + 2 * 960 * 540 = 3110400.
      return FrameLayout{w, w * h + 2 * chromaStride * chromaRows};
    }
  }
  return {};
}

bool convertFrame(const FrameView& source, PixelFormat format, std::span<uint8_t> destination) {
  // The source must be BGRA with at least four bytes per pixel in each row.
  if (source.data == nullptr || source.width <= 0 || source.height <= 0 ||
      source.stride < static_cast<size_t>(source.width) * 4) {
    return false;
  }
  const FrameLayout layout = layoutOf(format, source.width, source.height);
  // A larger destination is accepted; only the layout's size is written.
  if (destination.size() < layout.size) {
    return false;
  }
  const int sourceStride = static_cast<int>(source.stride);
  const int stride = static_cast<int>(layout.stride);
  uint8_t* out = destination.data();
  int result = -1;
  switch (format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx:
      // BGRx uses the same copy, so its fourth byte holds the source's alpha.
      result =
          libyuv::ARGBCopy(source.data, sourceStride, out, stride, source.width, source.height);
      break;
    case PixelFormat::rgba:
    case PixelFormat::rgbx:
      // libyuv names formats by their 32-bit word: its ARGB is B, G, R, A in memory, ABGR is
      // R, G, B, A.
      result =
          libyuv::ARGBToABGR(source.data, sourceStride, out, stride, source.width, source.height);
      break;
    case PixelFormat::yuy2:
      result =
          libyuv::ARGBToYUY2(source.data, sourceStride, out, stride, source.width, source.height);
      break;
    case PixelFormat::i420: {
      // U follows the Y plane and V follows U, matching layoutOf.
      const int chromaStride = (source.width + 1) / 2;
      const size_t chromaSize =
          static_cast<size_t>(chromaStride) * static_cast<size_t>((source.height + 1) / 2);
      uint8_t* u = out + layout.stride * static_cast<size_t>(source.height);
      uint8_t* v = u + chromaSize;
      result = libyuv::ARGBToI420(source.data, sourceStride, out, stride, u, chromaStride, v,
                                  chromaStride, source.width, source.height);
      break;
    }
  }
  // libyuv returns 0 on success; an unmatched format leaves -1 and gives false.
  return result == 0;
}

}  // namespace vorlane::vcam
