#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/pixel_buffer.h"

// Scaling, cropping, colour conversion and blurring of BGRA8 pictures (libyuv). The functions
// never allocate, except where a scratch object is named; they return false when the arguments
// do not describe valid pictures (nothing is written then).
namespace vorlane {

// Read-only BGRA8 pixels that may live outside a PixelBuffer (a mapped camera buffer, say).
struct BgraView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// Writable BGRA8 pixels.
struct MutableBgraView {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

BgraView bgraView(const PixelBuffer& buffer);
MutableBgraView mutableBgraView(PixelBuffer& buffer);

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The centred part of a source of `sourceWidth` × `sourceHeight` that has the destination's
// aspect ratio and is as large as possible (what an aspect-fill scale shows).
PixelRect aspectFillCrop(int sourceWidth, int sourceHeight, int destinationWidth,
                         int destinationHeight);

// Filtered scaling goes through libyuv's ARGB scaler, whose horizontal filter weights sum to
// 127/128 in this libyuv version: filtered results can be up to 2 levels darker than the source,
// alpha included (255 may become 253). Unfiltered copies and the exact 1/2 box steps are exact.
enum class ScaleFilter {
  bilinear,  // fast; fine for moderate down-scaling
  box,       // averaging; best for strong down-scaling
};

// Crops the source to the destination's aspect ratio (centred) and scales it to fill the whole
// destination.
[[nodiscard]] bool scaleAspectFill(const BgraView& source, const MutableBgraView& destination,
                                   ScaleFilter filter = ScaleFilter::bilinear);
[[nodiscard]] bool scaleAspectFill(const PixelBuffer& source, PixelBuffer& destination,
                                   ScaleFilter filter = ScaleFilter::bilinear);

// Scales the whole source to the whole destination, ignoring aspect ratios.
[[nodiscard]] bool scaleStretch(const BgraView& source, const MutableBgraView& destination,
                                ScaleFilter filter = ScaleFilter::bilinear);
[[nodiscard]] bool scaleStretch(const PixelBuffer& source, PixelBuffer& destination,
                                ScaleFilter filter = ScaleFilter::bilinear);

// Scales one rectangle of the source (which must lie inside it) to the whole destination.
[[nodiscard]] bool scaleRegion(const BgraView& source, const PixelRect& region,
                               const MutableBgraView& destination,
                               ScaleFilter filter = ScaleFilter::bilinear);

// Planar 4:2:0 YUV (BT.601, limited range), the layout H.264 codecs use. Chroma planes are
// (width + 1) / 2 × (height + 1) / 2.
struct I420View {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  int width = 0;
  int height = 0;
};

struct ConstI420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  int width = 0;
  int height = 0;
};

// An I420 picture that owns its planes (one allocation, 64-byte aligned rows).
class I420Buffer {
 public:
  I420Buffer(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  I420View view();
  ConstI420View view() const;

 private:
  int width_;
  int height_;
  int strideY_;
  int strideUV_;
  std::vector<uint8_t> storage_;
  size_t offsetY_ = 0;
  size_t offsetU_ = 0;
  size_t offsetV_ = 0;
};

// Source and destination sizes must be equal.
[[nodiscard]] bool bgraToI420(const BgraView& source, const I420View& destination);
[[nodiscard]] bool bgraToI420(const PixelBuffer& source, const I420View& destination);
// Alpha is set to 255.
[[nodiscard]] bool i420ToBgra(const ConstI420View& source, const MutableBgraView& destination);
[[nodiscard]] bool i420ToBgra(const ConstI420View& source, PixelBuffer& destination);

// Working memory of boxBlur, kept between calls so that blurring frames of one width allocates
// only once.
class BoxBlurScratch {
 public:
  uint32_t* columnSums(int width);

 private:
  std::vector<uint32_t> sums_;
};

inline constexpr int kMaxBoxBlurRadius = 127;

// Averages every pixel with its neighbours within `radius` pixels (a (2r+1)² box, clipped at the
// edges) over all four channels, rounding to nearest. Source and destination must have the same
// size and must not overlap. A radius of 0 copies; radii above kMaxBoxBlurRadius are refused.
[[nodiscard]] bool boxBlur(const BgraView& source, const MutableBgraView& destination, int radius,
                           BoxBlurScratch& scratch);
[[nodiscard]] bool boxBlur(const PixelBuffer& source, PixelBuffer& destination, int radius,
                           BoxBlurScratch& scratch);

// Fills the whole picture with one colour given as 0xAARRGGBB.
void fillBgra(const MutableBgraView& destination, uint32_t argb);
void fillBgra(PixelBuffer& destination, uint32_t argb);

}  // namespace vorlane
