/*
 * Scales, crops, converts and blurs BGRA8 pictures through libyuv, working on views (pointer,
 * width, height, byte stride) that may point into a PixelBuffer or into outside memory. Each entry
 * point checks its views first and returns false before touching any pixel. The PixelBuffer
 * overloads only build views and forward. Aspect-fill computes a centred crop with aspectFillCrop
 * and hands it to scaleRegion, which moves the source pointer to the crop's corner and lets
 * ARGBScale do the rest; stretch is scaleRegion with the whole picture. I420Buffer packs three
 * aligned planes into one vector, and boxBlur keeps its column sums in a caller-owned
 * BoxBlurScratch.
 */
#include "platform/media/scaler.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vorlane {

namespace {

// Both the row strides and the plane starts of I420Buffer are rounded up to multiples of this.
constexpr size_t kPlaneAlignment = 64;

// Width and height must be positive and each row must hold at least width × 4 bytes (width 100
// needs stride ≥ 400). The stride must also fit in an int, because libyuv takes strides as int.
bool valid(const uint8_t* data, int width, int height, size_t stride) {
  return data != nullptr && width > 0 && height > 0 && stride >= static_cast<size_t>(width) * 4 &&
         stride <= static_cast<size_t>(INT_MAX);
}

bool valid(const BgraView& view) {
  return valid(view.data, view.width, view.height, view.stride);
}
bool valid(const MutableBgraView& view) {
  return valid(view.data, view.width, view.height, view.stride);
}

// Chroma width rounds up so that an odd width keeps its last column: width 5 needs U and V strides
// of at least 3.
template <class View>
bool validI420(const View& view) {
  const int chromaWidth = (view.width + 1) / 2;
  return view.y != nullptr && view.u != nullptr && view.v != nullptr && view.width > 0 &&
         view.height > 0 && view.strideY >= view.width && view.strideU >= chromaWidth &&
         view.strideV >= chromaWidth;
}

// Only box maps to kFilterBox; every other value gets bilinear.
libyuv::FilterMode filterMode(ScaleFilter filter) {
  return filter == ScaleFilter::box ? libyuv::kFilterBox : libyuv::kFilterBilinear;
}

// Rounds up to the next multiple of 64: 100 becomes 128, 128 stays 128 and 0 stays 0.
size_t alignUp(size_t value) {
  return (value + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
}

}  // namespace

BgraView bgraView(const PixelBuffer& buffer) {
  return BgraView{buffer.data(), buffer.width(), buffer.height(), buffer.stride()};
}

MutableBgraView mutableBgraView(PixelBuffer& buffer) {
  return MutableBgraView{buffer.data(), buffer.width(), buffer.height(), buffer.stride()};
}

// Any non-positive size gives an empty rectangle. The aspect ratios are compared by
// cross-multiplying in 64 bits, so products of two ints cannot overflow and no rounding from
// division hides a difference. Example: source 1920×1080 into 1000×1000 gives 1920000 > 1080000,
// so cropWidth = (1080·1000 + 500) / 1000 = 1080 and x = (1920 − 1080) / 2 = 420, which yields
// {420, 0, 1080, 1080}.
PixelRect aspectFillCrop(int sourceWidth, int sourceHeight, int destinationWidth,
                         int destinationHeight) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || destinationWidth <= 0 || destinationHeight <= 0) {
    return PixelRect{};
  }
  const int64_t sw = sourceWidth;
  const int64_t sh = sourceHeight;
  const int64_t dw = destinationWidth;
  const int64_t dh = destinationHeight;
  int64_t cropWidth = sw;
  int64_t cropHeight = sh;
  // The clamp keeps at least one pixel: a 10000×1 source into 1×10000 gives (1 + 5000) / 10000 =
  // 0, which is raised to 1.
  if (sw * dh > dw * sh) {
    // The source is wider than the destination: keep its height, cut the sides.
    cropWidth = std::clamp<int64_t>((sh * dw + dh / 2) / dh, 1, sw);
  } else if (sw * dh < dw * sh) {
    // The source is taller: keep its width and cut top and bottom. A 1000×2000 source into 100×100
    // gives cropHeight 1000 and y 500.
    cropHeight = std::clamp<int64_t>((sw * dh + dw / 2) / dw, 1, sh);
  }
  // Integer halving puts an odd leftover on the far side: a surplus of 5 gives an offset of 2.
  return PixelRect{static_cast<int>((sw - cropWidth) / 2), static_cast<int>((sh - cropHeight) / 2),
                   static_cast<int>(cropWidth), static_cast<int>(cropHeight)};
}

// The bounds are tested as x > width − region.width rather than x + region.width > width, so no
// int sum can overflow; both widths are already known positive here. ARGBScale returns 0 on
// success.
bool scaleRegion(const BgraView& source, const PixelRect& region,
                 const MutableBgraView& destination, ScaleFilter filter) {
  if (!valid(source) || !valid(destination) || region.x < 0 || region.y < 0 || region.width <= 0 ||
      region.height <= 0 || region.x > source.width - region.width ||
      region.y > source.height - region.height) {
    return false;
  }
  // Only the start moves to the region's top-left pixel; the source stride stays unchanged, so
  // libyuv steps through the region's rows inside the full picture.
  const uint8_t* origin = source.data + source.stride * static_cast<size_t>(region.y) +
                          static_cast<size_t>(region.x) * 4;
  return libyuv::ARGBScale(origin, static_cast<int>(source.stride), region.width, region.height,
                           destination.data, static_cast<int>(destination.stride),
                           destination.width, destination.height, filterMode(filter)) == 0;
}

// Once the views are valid, the crop is non-empty and lies inside the source, so scaleRegion
// accepts it.
bool scaleAspectFill(const BgraView& source, const MutableBgraView& destination,
                     ScaleFilter filter) {
  if (!valid(source) || !valid(destination)) {
    return false;
  }
  const PixelRect crop =
      aspectFillCrop(source.width, source.height, destination.width, destination.height);
  return scaleRegion(source, crop, destination, filter);
}

bool scaleAspectFill(const PixelBuffer& source, PixelBuffer& destination, ScaleFilter filter) {
  return scaleAspectFill(bgraView(source), mutableBgraView(destination), filter);
}

// scaleRegion does the validation; the region is simply the whole source.
bool scaleStretch(const BgraView& source, const MutableBgraView& destination, ScaleFilter filter) {
  return scaleRegion(source, PixelRect{0, 0, source.width, source.height}, destination, filter);
}

bool scaleStretch(const PixelBuffer& source, PixelBuffer& destination, ScaleFilter filter) {
  return scaleStretch(bgraView(source), mutableBgraView(destination), filter);
}

// Sizes below 1 are raised to 1. Example: width 100 gives strideY 128 and, with chroma width 50,
// strideUV 64.
I420Buffer::I420Buffer(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      strideY_(static_cast<int>(alignUp(static_cast<size_t>(width_)))),
      strideUV_(static_cast<int>(alignUp(static_cast<size_t>((width_ + 1) / 2)))) {
  // Chroma height rounds up like chroma width: height 5 gives 3 chroma rows.
  const size_t chromaHeight = static_cast<size_t>((height_ + 1) / 2);
  // Each plane size is rounded to 64 so that U and V start 64-aligned relative to Y; height 100
  // gives sizeY 12800 and sizeUV 64 × 50 = 3200.
  const size_t sizeY = alignUp(static_cast<size_t>(strideY_) * static_cast<size_t>(height_));
  const size_t sizeUV = alignUp(static_cast<size_t>(strideUV_) * chromaHeight);
  // The spare kPlaneAlignment bytes leave room to move the Y plane forward to an aligned address
  // inside the vector.
  storage_.resize(sizeY + 2 * sizeUV + kPlaneAlignment);
  const auto base = reinterpret_cast<uintptr_t>(storage_.data());
  // This is the distance from data() to the next 64-byte boundary, from 0 to 63; storage_ is not
  // resized after this point.
  offsetY_ = alignUp(base) - base;
  offsetU_ = offsetY_ + sizeY;
  offsetV_ = offsetU_ + sizeUV;
}

// The pointers are rebuilt from storage_.data() on each call using the offsets fixed in the
// constructor.
I420View I420Buffer::view() {
  uint8_t* base = storage_.data();
  return I420View{base + offsetY_, base + offsetU_, base + offsetV_, strideY_,
                  strideUV_,       strideUV_,       width_,          height_};
}

ConstI420View I420Buffer::view() const {
  const uint8_t* base = storage_.data();
  return ConstI420View{base + offsetY_, base + offsetU_, base + offsetV_, strideY_,
                       strideUV_,       strideUV_,       width_,          height_};
}

// Both pictures must be exactly the same size. libyuv's "ARGB" names a little-endian 0xAARRGGBB
// word, which is B, G, R, A in memory, and that matches these views.
bool bgraToI420(const BgraView& source, const I420View& destination) {
  if (!valid(source) || !validI420(destination) || source.width != destination.width ||
      source.height != destination.height) {
    return false;
  }
  return libyuv::ARGBToI420(source.data, static_cast<int>(source.stride), destination.y,
                            destination.strideY, destination.u, destination.strideU, destination.v,
                            destination.strideV, source.width, source.height) == 0;
}

bool bgraToI420(const PixelBuffer& source, const I420View& destination) {
  return bgraToI420(bgraView(source), destination);
}

// The sizes must match, as in bgraToI420; libyuv writes B, G, R, A bytes.
bool i420ToBgra(const ConstI420View& source, const MutableBgraView& destination) {
  if (!validI420(source) || !valid(destination) || source.width != destination.width ||
      source.height != destination.height) {
    return false;
  }
  return libyuv::I420ToARGB(source.y, source.strideY, source.u, source.strideU, source.v,
                            source.strideV, destination.data, static_cast<int>(destination.stride),
                            destination.width, destination.height) == 0;
}

bool i420ToBgra(const ConstI420View& source, PixelBuffer& destination) {
  return i420ToBgra(source, mutableBgraView(destination));
}

// The scratch only ever grows and is not cleared here: four uint32 per pixel, and old contents
// remain. A later call with a larger width may move the memory.
uint32_t* BoxBlurScratch::columnSums(int width) {
  const size_t needed = static_cast<size_t>(width) * 4;
  if (sums_.size() < needed) {
    sums_.resize(needed);
  }
  return sums_.data();
}

// At radius 127 a box covers at most 255 × 255 = 65025 pixels, so a channel sum stays below 65025
// × 255 = 16581375, well inside uint32.
bool boxBlur(const BgraView& source, const MutableBgraView& destination, int radius,
             BoxBlurScratch& scratch) {
  if (!valid(source) || !valid(destination) || source.width != destination.width ||
      source.height != destination.height || radius < 0 || radius > kMaxBoxBlurRadius) {
    return false;
  }
  const int width = source.width;
  const int height = source.height;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  // Each end is one past the last pixel of the last row, so the test covers the bytes actually
  // read or written, not the padding after the last row.
  const uint8_t* sourceEnd =
      source.data + source.stride * static_cast<size_t>(height - 1) + rowBytes;
  const uint8_t* destinationEnd =
      destination.data + destination.stride * static_cast<size_t>(height - 1) + rowBytes;
  // Overlapping ranges are refused, because later source rows are read after earlier destination
  // rows have been written.
  if (source.data < destinationEnd && destination.data < sourceEnd) {
    return false;
  }
  // Row-by-row copying handles source and destination strides that differ.
  if (radius == 0) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(destination.data + destination.stride * static_cast<size_t>(y),
                  source.data + source.stride * static_cast<size_t>(y), rowBytes);
    }
    return true;
  }

  // Per-column sums over the rows of the vertical window slide down the picture; each output row
  // then slides a horizontal window over them. The box is clipped at the edges and the average
  // taken over the pixels inside it.
  uint32_t* columns = scratch.columnSums(width);
  // Clearing is needed because the scratch keeps the sums from the previous call.
  std::fill(columns, columns + rowBytes, 0u);
  // Index i holds channel i % 4 of pixel i / 4. A row is removed only after it was added, so the
  // unsigned subtraction never wraps.
  auto addRow = [&](int y, bool add) {
    const uint8_t* row = source.data + source.stride * static_cast<size_t>(y);
    for (size_t i = 0; i < rowBytes; ++i) {
      columns[i] = add ? columns[i] + row[i] : columns[i] - row[i];
    }
  };
  // Preloads rows 0 to radius − 1; the loop then adds row y + radius first. With radius 2, y = 0
  // sums rows 0–2, and y = 3 adds row 5 and drops row 0, leaving rows 1–5.
  for (int y = 0; y < std::min(radius, height); ++y) {
    addRow(y, true);
  }
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) {
      addRow(y + radius, true);
    }
    if (y - radius - 1 >= 0) {
      addRow(y - radius - 1, false);
    }
    // This is the number of rows in the clipped window. With radius 2 and height 10, y = 0 gives 2
    // − 0 + 1 = 3 and y = 5 gives 7 − 3 + 1 = 5.
    const uint32_t rowsInBox =
        static_cast<uint32_t>(std::min(y + radius, height - 1) - std::max(y - radius, 0) + 1);
    uint8_t* out = destination.data + destination.stride * static_cast<size_t>(y);
    uint32_t sum[4] = {0, 0, 0, 0};
    // The horizontal sum restarts for each row and is preloaded the same way, with columns 0 to
    // radius − 1.
    for (int x = 0; x < std::min(radius, width); ++x) {
      for (int c = 0; c < 4; ++c) {
        sum[c] += columns[static_cast<size_t>(x) * 4 + c];
      }
    }
    for (int x = 0; x < width; ++x) {
      if (x + radius < width) {
        for (int c = 0; c < 4; ++c) {
          sum[c] += columns[static_cast<size_t>(x + radius) * 4 + c];
        }
      }
      if (x - radius - 1 >= 0) {
        for (int c = 0; c < 4; ++c) {
          sum[c] -= columns[static_cast<size_t>(x - radius - 1) * 4 + c];
        }
      }
      const uint32_t columnsInBox =
          static_cast<uint32_t>(std::min(x + radius, width - 1) - std::max(x - radius, 0) + 1);
      // The divisor is the clipped box area, so edge pixels are averaged only over the pixels that
      // exist.
      const uint32_t count = rowsInBox * columnsInBox;
      for (int c = 0; c < 4; ++c) {
        // Adding count / 2 rounds half up: a sum of 1000 over 9 pixels gives (1000 + 4) / 9 = 111.
        out[static_cast<size_t>(x) * 4 + c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
      }
    }
  }
  return true;
}

bool boxBlur(const PixelBuffer& source, PixelBuffer& destination, int radius,
             BoxBlurScratch& scratch) {
  return boxBlur(bgraView(source), mutableBgraView(destination), radius, scratch);
}

// An invalid view is ignored silently. ARGBRect stores the 32-bit value per pixel, so on a
// little-endian machine 0xAARRGGBB lands as B, G, R, A bytes.
void fillBgra(const MutableBgraView& destination, uint32_t argb) {
  if (!valid(destination)) {
    return;
  }
  libyuv::ARGBRect(destination.data, static_cast<int>(destination.stride), 0, 0, destination.width,
                   destination.height, argb);
}

void fillBgra(PixelBuffer& destination, uint32_t argb) {
  fillBgra(mutableBgraView(destination), argb);
}

}  // namespace vorlane
