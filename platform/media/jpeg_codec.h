#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

enum class JpegError {
  // The data is empty or its header is not a readable JPEG header.
  notJpeg,
  // The header announces a picture above the decoder's size cap; nothing was allocated.
  tooLarge,
  // The header was readable but the picture could not be decoded.
  decodeFailed,
  // The destination buffer does not match the picture's dimensions.
  sizeMismatch,
  // The quality is outside 1-100.
  invalidQuality,
  // The library refused to compress the picture.
  encodeFailed,
};

// One English sentence per case, for logs.
std::string_view description(JpegError error);

struct JpegInfo {
  int width = 0;
  int height = 0;
  bool operator==(const JpegInfo&) const = default;
};

// Pictures from outside (server frames, camera stills) are checked against these limits from their
// header before any pixel memory is allocated.
struct JpegLimits {
  int maxWidth = 7680;
  int maxHeight = 7680;
  int64_t maxPixels = int64_t{7680} * 4320;
};

// Compresses BGRA pictures with 4:2:0 chroma subsampling. Keeps one TurboJPEG handle and one
// output scratch buffer, so compressing frames of one size allocates nothing after the first
// frame when the caller reuses its output vector. Not thread-safe: one encoder per thread/queue.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Replaces `out` with the JPEG of the picture (its capacity is reused). Quality 1-100.
  Status<JpegError> encode(const PixelBuffer& picture, int quality, Bytes& out);
  // The same for pixels outside a PixelBuffer: BGRA8, `stride` bytes per row.
  Status<JpegError> encodeBgra(const uint8_t* pixels, int width, int height, size_t stride,
                               int quality, Bytes& out);
  Result<Bytes, JpegError> encode(const PixelBuffer& picture, int quality);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decompresses JPEGs after checking their header against the limits. Keeps one TurboJPEG
// handle. Not thread-safe: one decoder per thread/queue.
class JpegDecoder {
 public:
  explicit JpegDecoder(JpegLimits limits = {});
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // The picture's dimensions from its header; a picture above the limits is `tooLarge`.
  Result<JpegInfo, JpegError> readInfo(const uint8_t* data, size_t size);

  // Decodes to BGRA. The buffer comes from `pool` when the pool's size equals the picture's,
  // otherwise it is allocated on its own. The buffer carries no attachments.
  Result<std::shared_ptr<PixelBuffer>, JpegError> decode(const uint8_t* data, size_t size,
                                                         PixelBufferPool* pool = nullptr);
  // Decodes into an existing buffer of exactly the picture's size (`sizeMismatch` otherwise).
  Status<JpegError> decodeInto(const uint8_t* data, size_t size, PixelBuffer& destination);
  // Decodes to tightly packed RGBX (red, green, blue, one unused byte; 4 × width bytes per row).
  // `allocate` is called once with the dimensions, after the header check, and returns the
  // destination of exactly 4 × width × height bytes (or null to give up with `decodeFailed`).
  template <class Allocate>
  Result<JpegInfo, JpegError> decodeRgbx(const uint8_t* data, size_t size, Allocate&& allocate) {
    auto info = readInfo(data, size);
    if (!info) {
      return info;
    }
    uint8_t* destination = allocate(info.value().width, info.value().height);
    if (destination == nullptr) {
      return fail(JpegError::decodeFailed);
    }
    auto status = decodeRgbxInto(data, size, info.value(), destination);
    if (!status) {
      return fail(status.error());
    }
    return info;
  }

  const JpegLimits& limits() const { return limits_; }

 private:
  Status<JpegError> decodeRgbxInto(const uint8_t* data, size_t size, const JpegInfo& info,
                                   uint8_t* destination);
  Status<JpegError> decompress(const uint8_t* data, size_t size, const JpegInfo& info,
                               uint8_t* destination, int pitch, int pixelFormat);

  JpegLimits limits_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Conveniences that use one encoder/decoder per calling thread (default limits).
Result<Bytes, JpegError> encodeJpeg(const PixelBuffer& picture, int quality);
Result<std::shared_ptr<PixelBuffer>, JpegError> decodeJpeg(const uint8_t* data, size_t size,
                                                           PixelBufferPool* pool = nullptr);
Result<JpegInfo, JpegError> readJpegInfo(const uint8_t* data, size_t size);

}  // namespace vorlane
