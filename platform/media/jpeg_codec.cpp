#include "platform/media/jpeg_codec.h"

#include <turbojpeg.h>

#include <cstring>

namespace vorlane {

std::string_view description(JpegError error) {
  switch (error) {
    case JpegError::notJpeg:
      return "The data is not a readable JPEG image.";
    case JpegError::tooLarge:
      return "The JPEG image is larger than allowed.";
    case JpegError::decodeFailed:
      return "The JPEG image could not be decoded.";
    case JpegError::sizeMismatch:
      return "The JPEG image does not match the destination size.";
    case JpegError::invalidQuality:
      return "The JPEG quality must lie between 1 and 100.";
    case JpegError::encodeFailed:
      return "The picture could not be compressed as JPEG.";
  }
  return "The JPEG operation failed.";
}

namespace {

struct HandleDeleter {
  void operator()(void* handle) const {
    if (handle != nullptr) {
      tjDestroy(handle);
    }
  }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// TurboJPEG 2.x reports recoverable damage (a truncated scan, stray bytes) as a warning after
// filling the whole picture; such frames are kept, like other image decoders show them. A fatal
// error that follows a warning is reported as a warning too, with rows never written, so a
// warning counts only when the last pixel came out: rows are written top to bottom and the fourth
// byte of every pixel (alpha or X) is written as 0xFF, over the 0 put there beforehand.
bool succeededOrWarned(int status, tjhandle handle, uint8_t lastPixelFourthByte) {
  return status == 0 || (tjGetErrorCode(handle) == TJERR_WARNING && lastPixelFourthByte == 0xFF);
}

}  // namespace

struct JpegEncoder::Impl {
  Handle handle{tjInitCompress()};
  unsigned char* scratch = nullptr;
  unsigned long scratchSize = 0;

  ~Impl() {
    if (scratch != nullptr) {
      tjFree(scratch);
    }
  }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}
JpegEncoder::~JpegEncoder() = default;

Status<JpegError> JpegEncoder::encodeBgra(const uint8_t* pixels, int width, int height,
                                          size_t stride, int quality, Bytes& out) {
  if (quality < 1 || quality > 100) {
    return fail(JpegError::invalidQuality);
  }
  if (impl_->handle == nullptr || pixels == nullptr || width <= 0 || height <= 0 ||
      stride < static_cast<size_t>(width) * 4 || stride > static_cast<size_t>(INT32_MAX)) {
    return fail(JpegError::encodeFailed);
  }
  const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) {
    return fail(JpegError::encodeFailed);
  }
  // The worst-case buffer is kept, so steady-state frames compress without allocating.
  if (impl_->scratchSize < needed) {
    if (impl_->scratch != nullptr) {
      tjFree(impl_->scratch);
    }
    impl_->scratch = tjAlloc(static_cast<int>(needed));
    impl_->scratchSize = impl_->scratch != nullptr ? needed : 0;
    if (impl_->scratch == nullptr) {
      return fail(JpegError::encodeFailed);
    }
  }
  unsigned char* target = impl_->scratch;
  unsigned long size = impl_->scratchSize;
  const int status =
      tjCompress2(impl_->handle.get(), pixels, width, static_cast<int>(stride), height, TJPF_BGRA,
                  &target, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
  if (status != 0) {
    return fail(JpegError::encodeFailed);
  }
  out.assign(target, target + size);
  return {};
}

Status<JpegError> JpegEncoder::encode(const PixelBuffer& picture, int quality, Bytes& out) {
  return encodeBgra(picture.data(), picture.width(), picture.height(), picture.stride(), quality,
                    out);
}

Result<Bytes, JpegError> JpegEncoder::encode(const PixelBuffer& picture, int quality) {
  Bytes out;
  auto status = encode(picture, quality, out);
  if (!status) {
    return fail(status.error());
  }
  return out;
}

struct JpegDecoder::Impl {
  Handle handle{tjInitDecompress()};
};

JpegDecoder::JpegDecoder(JpegLimits limits) : limits_(limits), impl_(std::make_unique<Impl>()) {}
JpegDecoder::~JpegDecoder() = default;

Result<JpegInfo, JpegError> JpegDecoder::readInfo(const uint8_t* data, size_t size) {
  if (impl_->handle == nullptr || data == nullptr || size < 4 ||
      size > static_cast<size_t>(UINT32_MAX)) {
    return fail(JpegError::notJpeg);
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(impl_->handle.get(), data, static_cast<unsigned long>(size), &width,
                          &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    // A header that fails half-way leaves the TurboJPEG 2.1 decompressor inside it, and every
    // later header read on it fails as well: start over with a fresh one.
    impl_->handle.reset(tjInitDecompress());
    return fail(JpegError::notJpeg);
  }
  if (width > limits_.maxWidth || height > limits_.maxHeight ||
      int64_t{width} * int64_t{height} > limits_.maxPixels) {
    return fail(JpegError::tooLarge);
  }
  return JpegInfo{width, height};
}

Result<std::shared_ptr<PixelBuffer>, JpegError> JpegDecoder::decode(const uint8_t* data,
                                                                    size_t size,
                                                                    PixelBufferPool* pool) {
  auto info = readInfo(data, size);
  if (!info) {
    return fail(info.error());
  }
  const auto [width, height] = info.value();
  std::shared_ptr<PixelBuffer> buffer;
  if (pool != nullptr && pool->width() == width && pool->height() == height) {
    buffer = pool->acquire();
  } else {
    buffer = PixelBuffer::create(width, height);
  }
  auto status = decompress(data, size, info.value(), buffer->data(),
                           static_cast<int>(buffer->stride()), TJPF_BGRA);
  if (!status) {
    return fail(status.error());
  }
  return buffer;
}

Status<JpegError> JpegDecoder::decodeInto(const uint8_t* data, size_t size,
                                          PixelBuffer& destination) {
  auto info = readInfo(data, size);
  if (!info) {
    return fail(info.error());
  }
  if (info.value().width != destination.width() || info.value().height != destination.height()) {
    return fail(JpegError::sizeMismatch);
  }
  return decompress(data, size, info.value(), destination.data(),
                    static_cast<int>(destination.stride()), TJPF_BGRA);
}

Status<JpegError> JpegDecoder::decodeRgbxInto(const uint8_t* data, size_t size,
                                              const JpegInfo& info, uint8_t* destination) {
  return decompress(data, size, info, destination, info.width * 4, TJPF_RGBX);
}

Status<JpegError> JpegDecoder::decompress(const uint8_t* data, size_t size, const JpegInfo& info,
                                          uint8_t* destination, int pitch, int pixelFormat) {
  // Both pixel formats used here have four bytes per pixel.
  uint8_t& lastPixelFourthByte = destination[static_cast<size_t>(pitch) * (info.height - 1) +
                                             static_cast<size_t>(info.width) * 4 - 1];
  lastPixelFourthByte = 0;
  // Progressive pictures with absurd numbers of scans are refused instead of eating the CPU.
  const int status =
      tjDecompress2(impl_->handle.get(), data, static_cast<unsigned long>(size), destination,
                    info.width, pitch, info.height, pixelFormat, TJFLAG_LIMITSCANS);
  if (!succeededOrWarned(status, impl_->handle.get(), lastPixelFourthByte)) {
    return fail(JpegError::decodeFailed);
  }
  return {};
}

namespace {

JpegEncoder& threadEncoder() {
  thread_local JpegEncoder encoder;
  return encoder;
}

JpegDecoder& threadDecoder() {
  thread_local JpegDecoder decoder;
  return decoder;
}

}  // namespace

Result<Bytes, JpegError> encodeJpeg(const PixelBuffer& picture, int quality) {
  return threadEncoder().encode(picture, quality);
}

Result<std::shared_ptr<PixelBuffer>, JpegError> decodeJpeg(const uint8_t* data, size_t size,
                                                           PixelBufferPool* pool) {
  return threadDecoder().decode(data, size, pool);
}

Result<JpegInfo, JpegError> readJpegInfo(const uint8_t* data, size_t size) {
  return threadDecoder().readInfo(data, size);
}

}  // namespace vorlane
