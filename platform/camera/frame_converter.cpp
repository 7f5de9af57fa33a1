/*
 * Converts one raw camera frame, in any supported layout, into a caller-provided BGRA PixelBuffer
 * of the same size. convert first asks outputSize for the frame's dimensions; for MJPEG these come
 * from the JPEG header, read with a TurboJPEG decompressor created lazily and kept in jpeg_. It
 * then dispatches to one helper per layout. Each helper checks with fits that every row it reads
 * lies inside the given planes before passing pointers to libyuv.
 */
#include "platform/camera/frame_converter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

#include <cstring>

namespace vorlane {

namespace {

// Frames exceeding either bound are refused, which keeps row byte counts such as width times 4
// well within int.
constexpr int kMaxWidth = 7680;
constexpr int kMaxHeight = 4320;

bool sane(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxWidth && height <= kMaxHeight;
}

// Whether `rows` rows of `rowBytes` bytes, `stride` apart, lie inside the plane.
bool fits(const RawPlane& plane, size_t offset, int stride, int rowBytes, int rows) {
  // A stride shorter than a row, or a non-positive row length or row count, is refused, so rows
  // never overlap.
  if (plane.data == nullptr || stride < rowBytes || rows <= 0 || rowBytes <= 0) {
    return false;
  }
  // The last row needs only rowBytes, not a whole stride. For example, stride 2560 with 720 rows
  // of 2560 bytes at offset 0 needs 2560*719+2560 = 1843200 bytes.
  const size_t needed =
      offset + static_cast<size_t>(stride) * static_cast<size_t>(rows - 1) + rowBytes;
  // The second test rejects a sum that wrapped around below offset.
  return needed <= plane.size && needed >= offset;
}

int strideOr(const RawPlane& plane, int fallback) {
  // A stride of zero or less means tightly packed rows, so the natural row length is used.
  return plane.stride > 0 ? plane.stride : fallback;
}

// bytesPerPixel matters only for BGRA and BGRx; YUY2 derives its row length from pixel pairs. For
// example, width 641 gives 321 pairs of 4 bytes, which is 1284 bytes.
bool convertPacked(const RawFrame& frame, int bytesPerPixel, PixelBuffer& out) {
  const RawPlane& plane = frame.planes[0];
  // YUY2 stores pixels in pairs: an odd width still reads the whole last pair of each row.
  const int rowBytes = frame.format == CameraPixelFormat::yuy2 ? (frame.width + 1) / 2 * 4
                                                               : frame.width * bytesPerPixel;
  const int stride = strideOr(plane, rowBytes);
  if (!fits(plane, 0, stride, rowBytes, frame.height)) {
    return false;
  }
  // outputSize has bounded the size, so the destination stride fits the int that libyuv takes.
  const auto dstStride = static_cast<int>(out.stride());
  switch (frame.format) {
    case CameraPixelFormat::bgra:
      // libyuv's ARGB is stored as B, G, R, A bytes in memory, so BGRA input is a plain copy.
      return libyuv::ARGBCopy(plane.data, stride, out.data(), dstStride, frame.width,
                              frame.height) == 0;
    case CameraPixelFormat::bgrx: {
      if (libyuv::ARGBCopy(plane.data, stride, out.data(), dstStride, frame.width, frame.height) !=
          0) {
        return false;
      }
      // The fourth byte is padding in BGRx; make the picture opaque.
      for (int y = 0; y < frame.height; ++y) {
        uint8_t* row = out.row(y);
        for (int x = 0; x < frame.width; ++x) {
          row[x * 4 + 3] = 0xFF;
        }
      }
      return true;
    }
    case CameraPixelFormat::yuy2:
      return libyuv::YUY2ToARGB(plane.data, stride, out.data(), dstStride, frame.width,
                                frame.height) == 0;
    default:
      return false;
  }
}

// I420 arrives either as three separate planes or as one buffer holding Y, then U, then V back to
// back.
bool convertI420(const RawFrame& frame, PixelBuffer& out) {
  // Chroma is half size, rounded up: a 641x481 frame has 321x241 chroma planes.
  const int chromaWidth = (frame.width + 1) / 2;
  const int chromaHeight = (frame.height + 1) / 2;
  const uint8_t* planes[3];
  int strides[3];
  if (frame.planeCount >= 3) {
    for (int i = 0; i < 3; ++i) {
      const RawPlane& plane = frame.planes[i];
      const int width = i == 0 ? frame.width : chromaWidth;
      const int height = i == 0 ? frame.height : chromaHeight;
      strides[i] = strideOr(plane, width);
      if (!fits(plane, 0, strides[i], width, height)) {
        return false;
      }
      planes[i] = plane.data;
    }
  } else {
    const RawPlane& plane = frame.planes[0];
    strides[0] = strideOr(plane, frame.width);
    // In a single buffer, the chroma strides are half the luma stride, rounded up, and each plane
    // starts right after the whole previous one.
    strides[1] = strides[2] = (strides[0] + 1) / 2;
    // For example, luma stride 1280 and height 720 put U at 921600 and V at 921600+640*360 =
    // 1152000.
    const size_t uOffset = static_cast<size_t>(strides[0]) * frame.height;
    const size_t vOffset = uOffset + static_cast<size_t>(strides[1]) * chromaHeight;
    if (!fits(plane, 0, strides[0], frame.width, frame.height) ||
        !fits(plane, uOffset, strides[1], chromaWidth, chromaHeight) ||
        !fits(plane, vOffset, strides[2], chromaWidth, chromaHeight)) {
      return false;
    }
    planes[0] = plane.data;
    planes[1] = plane.data + uOffset;
    planes[2] = plane.data + vOffset;
  }
  return libyuv::I420ToARGB(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2],
                            out.data(), static_cast<int>(out.stride()), frame.width,
                            frame.height) == 0;
}

bool convertNv12(const RawFrame& frame, PixelBuffer& out) {
  // NV12 interleaves U and V, so a chroma row holds one byte pair per two pixels: width 641 gives
  // 642 bytes.
  const int chromaRowBytes = (frame.width + 1) / 2 * 2;
  const int chromaHeight = (frame.height + 1) / 2;
  const uint8_t* luma;
  const uint8_t* chroma;
  int lumaStride;
  int chromaStride;
  // NV12 arrives as two planes, or as one buffer with the interleaved chroma right after the luma
  // rows.
  if (frame.planeCount >= 2) {
    lumaStride = strideOr(frame.planes[0], frame.width);
    chromaStride = strideOr(frame.planes[1], chromaRowBytes);
    if (!fits(frame.planes[0], 0, lumaStride, frame.width, frame.height) ||
        !fits(frame.planes[1], 0, chromaStride, chromaRowBytes, chromaHeight)) {
      return false;
    }
    luma = frame.planes[0].data;
    chroma = frame.planes[1].data;
  } else {
    const RawPlane& plane = frame.planes[0];
    lumaStride = strideOr(plane, frame.width);
    // In one buffer, the chroma rows use the luma stride.
    chromaStride = lumaStride;
    const size_t offset = static_cast<size_t>(lumaStride) * frame.height;
    if (!fits(plane, 0, lumaStride, frame.width, frame.height) ||
        !fits(plane, offset, chromaStride, chromaRowBytes, chromaHeight)) {
      return false;
    }
    luma = plane.data;
    chroma = plane.data + offset;
  }
  return libyuv::NV12ToARGB(luma, lumaStride, chroma, chromaStride, out.data(),
                            static_cast<int>(out.stride()), frame.width, frame.height) == 0;
}

}  // namespace

FrameConverter::FrameConverter() = default;

FrameConverter::~FrameConverter() {
  if (jpeg_ != nullptr) {
    // The handle exists only if an MJPEG frame ever reached outputSize.
    tjDestroy(static_cast<tjhandle>(jpeg_));
  }
}

// For raw layouts the size comes from the frame; for MJPEG the frame's own width and height are
// ignored and the JPEG header decides.
std::optional<std::pair<int, int>> FrameConverter::outputSize(const RawFrame& frame) {
  if (frame.format != CameraPixelFormat::mjpeg) {
    if (!sane(frame.width, frame.height)) {
      return std::nullopt;
    }
    return std::make_pair(frame.width, frame.height);
  }
  const RawPlane& plane = frame.planes[0];
  // An empty MJPEG payload, or one above 2^30 bytes, is refused before any decoding; the bound
  // also keeps the size within the unsigned long that TurboJPEG takes.
  if (plane.data == nullptr || plane.size == 0 || plane.size > (1u << 30)) {
    return std::nullopt;
  }
  if (jpeg_ == nullptr) {
    // Created at the first MJPEG frame and reused afterwards; if creation fails, the next MJPEG
    // frame tries again.
    jpeg_ = tjInitDecompress();
    if (jpeg_ == nullptr) {
      return std::nullopt;
    }
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  // Only the header is read here. TurboJPEG fills subsampling and colorspace, but nothing here
  // uses them.
  if (tjDecompressHeader3(static_cast<tjhandle>(jpeg_), plane.data,
                          static_cast<unsigned long>(plane.size), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      !sane(width, height)) {
    return std::nullopt;
  }
  return std::make_pair(width, height);
}

bool FrameConverter::convert(const RawFrame& frame, PixelBuffer& destination) {
  const auto size = outputSize(frame);
  // The destination must already have exactly the frame's size; convert never resizes, and a
  // mismatch or an unreadable frame fails before any pixel is written.
  if (!size || destination.width() != size->first || destination.height() != size->second) {
    return false;
  }
  switch (frame.format) {
    case CameraPixelFormat::bgrx:
    case CameraPixelFormat::bgra:
      return convertPacked(frame, 4, destination);
    case CameraPixelFormat::yuy2:
      return convertPacked(frame, 2, destination);
    case CameraPixelFormat::i420:
      return convertI420(frame, destination);
    case CameraPixelFormat::nv12:
      return convertNv12(frame, destination);
    case CameraPixelFormat::mjpeg: {
      const RawPlane& plane = frame.planes[0];
      // The handle is non-null here, because outputSize succeeded for this MJPEG frame only after
      // creating it.
      auto handle = static_cast<tjhandle>(jpeg_);
      // Decodes straight into the destination rows at its stride, in BGRA order, using the faster
      // but less exact DCT.
      if (tjDecompress2(handle, plane.data, static_cast<unsigned long>(plane.size),
                        destination.data(), destination.width(),
                        static_cast<int>(destination.stride()), destination.height(), TJPF_BGRA,
                        TJFLAG_FASTDCT) == 0) {
        return true;
      }
      // Webcams often send slightly damaged JPEGs that still decode; only errors refuse them.
      return tjGetErrorCode(handle) == TJERR_WARNING;
    }
  }
  // Reached only for a format value outside the enumerators.
  return false;
}

}  // namespace vorlane
