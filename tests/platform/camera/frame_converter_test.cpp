/*
 * Tests FrameConverter by encoding one known BGRA gradient into each camera pixel format with
 * libyuv or libjpeg-turbo, wrapping the bytes in a RawFrame, and converting back. Each round trip
 * must match the source within a tolerance for that format, because chroma subsampling and JPEG
 * lose a little precision. Other tests change plane sizes, strides or the output size so that the
 * frame cannot hold what it claims, and expect convert or outputSize to refuse it. Encoded keeps
 * the byte vector next to the RawFrame, because the frame's planes point into those bytes.
 */
#include "platform/camera/frame_converter.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorlane {
namespace {

// Both sides are even, so the half-size chroma planes of I420 and NV12 (32×24) cover the picture
// exactly.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Smooth colours, so that chroma subsampling and JPEG keep them close.
std::shared_ptr<PixelBuffer> gradient() {
  // In byte order blue, green, red, alpha: blue rises 2 per column (40 to 166), green 2 per row
  // (60 to 154), red stays 120 and alpha is opaque.
  auto picture = PixelBuffer::create(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = picture->row(y) + x * 4;
      p[0] = static_cast<uint8_t>(40 + x * 2);
      p[1] = static_cast<uint8_t>(60 + y * 2);
      p[2] = 120;
      p[3] = 255;
    }
  }
  return picture;
}

// Walks row by row through row(), so the two buffers may have different strides; it compares every
// byte, alpha included, over a's size.
int maxDifference(const PixelBuffer& a, const PixelBuffer& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width() * 4; ++x) {
      worst = std::max(worst, std::abs(a.row(y)[x] - b.row(y)[x]));
    }
  }
  return worst;
}

// The frame's planes point into bytes, so the Encoded must outlive any use of its frame.
struct Encoded {
  std::vector<uint8_t> bytes;
  RawFrame frame;
};

Encoded encode(const PixelBuffer& source, CameraPixelFormat format) {
  Encoded e;
  e.frame.format = format;
  e.frame.width = kWidth;
  e.frame.height = kHeight;
  // Row pitch of the source buffer, which libyuv needs as the source stride.
  const int src = static_cast<int>(source.stride());
  const int cw = kWidth / 2;
  const int ch = kHeight / 2;
  switch (format) {
    case CameraPixelFormat::bgrx:
    case CameraPixelFormat::bgra: {
      // A stride wider than the row, as cameras often use.
      const int stride = kWidth * 4 + 32;
      // 288 bytes per row × 48 rows = 13824 bytes; the 32 extra bytes per row stay zero.
      e.bytes.assign(static_cast<size_t>(stride) * kHeight, 0);
      for (int y = 0; y < kHeight; ++y) {
        std::memcpy(e.bytes.data() + static_cast<size_t>(y) * stride, source.row(y), kWidth * 4);
        // For bgrx the fourth byte is zeroed, so the alpha check in the first test shows that the
        // converter writes 255 there and does not copy the padding.
        if (format == CameraPixelFormat::bgrx) {
          for (int x = 0; x < kWidth; ++x) {
            e.bytes[static_cast<size_t>(y) * stride + x * 4 + 3] = 0;  // padding, not alpha
          }
        }
      }
      e.frame.planes[0] = {e.bytes.data(), e.bytes.size(), stride};
      break;
    }
    case CameraPixelFormat::yuy2:
      // YUY2 packs two pixels into four bytes: 128 bytes per row, 6144 in all.
      e.bytes.resize(static_cast<size_t>(kWidth) * 2 * kHeight);
      libyuv::ARGBToYUY2(source.data(), src, e.bytes.data(), kWidth * 2, kWidth, kHeight);
      e.frame.planes[0] = {e.bytes.data(), e.bytes.size(), 0};
      break;
    case CameraPixelFormat::i420: {
      // One block holding 3072 luma bytes, then 768 U and 768 V bytes, described as a single plane
      // with luma stride 64.
      e.bytes.resize(static_cast<size_t>(kWidth) * kHeight + 2 * cw * ch);
      uint8_t* u = e.bytes.data() + kWidth * kHeight;
      uint8_t* v = u + cw * ch;
      libyuv::ARGBToI420(source.data(), src, e.bytes.data(), kWidth, u, cw, v, cw, kWidth, kHeight);
      e.frame.planes[0] = {e.bytes.data(), e.bytes.size(), kWidth};
      break;
    }
    case CameraPixelFormat::nv12: {
      // NV12 keeps 3072 luma bytes followed by one interleaved UV plane of 64×24 = 1536 bytes.
      e.bytes.resize(static_cast<size_t>(kWidth) * kHeight + kWidth * ch);
      uint8_t* uv = e.bytes.data() + kWidth * kHeight;
      libyuv::ARGBToNV12(source.data(), src, e.bytes.data(), kWidth, uv, kWidth, kWidth, kHeight);
      e.frame.planes[0] = {e.bytes.data(), e.bytes.size(), kWidth};
      break;
    }
    case CameraPixelFormat::mjpeg: {
      tjhandle handle = tjInitCompress();
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      // Quality 95 with 4:2:0 subsampling; libjpeg-turbo allocates the output, so it is copied
      // into bytes before tjFree releases it.
      tjCompress2(handle, source.data(), kWidth, static_cast<int>(source.stride()), kHeight,
                  TJPF_BGRA, &jpeg, &size, TJSAMP_420, 95, 0);
      e.bytes.assign(jpeg, jpeg + size);
      tjFree(jpeg);
      tjDestroy(handle);
      e.frame.planes[0] = {e.bytes.data(), e.bytes.size(), 0};
      break;
    }
  }
  return e;
}

TEST(FrameConverterTest, EveryCameraFormatComesOutAsTheSameBgraPicture) {
  const auto source = gradient();
  // Tolerances: 0 for the two RGB layouts, which are only copied; 6 for the YUV formats, after
  // colour conversion and chroma sharing; 8 for JPEG.
  const std::vector<std::pair<CameraPixelFormat, int>> cases = {
      {CameraPixelFormat::bgra, 0}, {CameraPixelFormat::bgrx, 0}, {CameraPixelFormat::yuy2, 6},
      {CameraPixelFormat::i420, 6}, {CameraPixelFormat::nv12, 6}, {CameraPixelFormat::mjpeg, 8},
  };
  FrameConverter converter;
  for (const auto& [format, tolerance] : cases) {
    Encoded e = encode(*source, format);
    // outputSize must report 64×48 before the output buffer is made at that size.
    auto size = converter.outputSize(e.frame);
    ASSERT_TRUE(size) << name(format);
    EXPECT_EQ(*size, std::make_pair(kWidth, kHeight)) << name(format);
    auto out = PixelBuffer::create(kWidth, kHeight);
    ASSERT_TRUE(converter.convert(e.frame, *out)) << name(format);
    EXPECT_LE(maxDifference(*source, *out), tolerance) << name(format);
    // The last pixel's alpha byte must be 255 for every format, including bgrx, whose source byte
    // there is 0.
    EXPECT_EQ(out->row(kHeight - 1)[(kWidth - 1) * 4 + 3], 255) << name(format) << " is opaque";
  }
}

// The same I420 bytes, now described as three planes: luma with stride 64, and U and V with stride
// 32.
TEST(FrameConverterTest, PlanarFramesMayComeInSeparatePlanes) {
  const auto source = gradient();
  Encoded e = encode(*source, CameraPixelFormat::i420);
  const size_t lumaSize = kWidth * kHeight;
  // 32 × 24 = 768 bytes per chroma plane.
  const size_t chromaSize = (kWidth / 2) * (kHeight / 2);
  e.frame.planeCount = 3;
  e.frame.planes[0] = {e.bytes.data(), lumaSize, kWidth};
  e.frame.planes[1] = {e.bytes.data() + lumaSize, chromaSize, kWidth / 2};
  e.frame.planes[2] = {e.bytes.data() + lumaSize + chromaSize, chromaSize, kWidth / 2};
  FrameConverter converter;
  auto out = PixelBuffer::create(kWidth, kHeight);
  ASSERT_TRUE(converter.convert(e.frame, *out));
  EXPECT_LE(maxDifference(*source, *out), 6);

  // A chroma plane one byte short is refused rather than over-read.
  e.frame.planes[2].size -= 1;
  // The same converter object is reused, so a refusal here does not depend on state left by the
  // earlier call.
  EXPECT_FALSE(converter.convert(e.frame, *out));
}

TEST(FrameConverterTest, RefusesFramesThatDoNotHoldWhatTheyClaim) {
  const auto source = gradient();
  FrameConverter converter;
  auto out = PixelBuffer::create(kWidth, kHeight);
  for (CameraPixelFormat format : {CameraPixelFormat::bgrx, CameraPixelFormat::yuy2,
                                   CameraPixelFormat::i420, CameraPixelFormat::nv12}) {
    Encoded e = encode(*source, format);
    if (format == CameraPixelFormat::bgrx) {
      // Padding after the last row's pixels is not needed; one pixel byte less is.
      e.frame.planes[0].size =
          static_cast<size_t>(e.frame.planes[0].stride) * (kHeight - 1) + kWidth * 4 - 1;
    } else {
      e.frame.planes[0].size -= 1;
    }
    EXPECT_FALSE(converter.convert(e.frame, *out)) << name(format) << " truncated";
  }
  {
    Encoded e = encode(*source, CameraPixelFormat::bgra);
    // A stride of 252 is less than the 256 bytes of one row.
    e.frame.planes[0].stride = kWidth * 4 - 4;  // rows would overlap
    EXPECT_FALSE(converter.convert(e.frame, *out));
  }
  {
    Encoded e = encode(*source, CameraPixelFormat::bgra);
    // The output is 66 pixels wide for a 64-pixel frame, and convert refuses rather than scale or
    // crop.
    auto wrongSize = PixelBuffer::create(kWidth + 2, kHeight);
    EXPECT_FALSE(converter.convert(e.frame, *wrongSize));
  }
  {
    // Filler bytes that do not form a JPEG; both the size query and the conversion must fail.
    std::vector<uint8_t> garbage(500, 0x5A);
    RawFrame frame;
    frame.format = CameraPixelFormat::mjpeg;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.planes[0] = {garbage.data(), garbage.size(), 0};
    EXPECT_FALSE(converter.outputSize(frame));
    EXPECT_FALSE(converter.convert(frame, *out));
  }
  {
    // An odd-width YUY2 row ends in a whole pixel pair: two bytes more than width × 2.
    std::vector<uint8_t> yuy2(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
    RawFrame frame;
    frame.format = CameraPixelFormat::yuy2;
    frame.width = kWidth - 1;
    frame.height = kHeight;
    auto odd = PixelBuffer::create(kWidth - 1, kHeight);
    // For width 63, 126 bytes per row × 48 = 6048 bytes, described with stride 0; refused because
    // each row really needs 128 bytes.
    frame.planes[0] = {yuy2.data(), static_cast<size_t>(kWidth - 1) * 2 * kHeight, 0};
    EXPECT_FALSE(converter.convert(frame, *odd)) << "the last pair would be over-read";
    // With the explicit stride of 128 and the full 6144 bytes, the same data is accepted.
    frame.planes[0] = {yuy2.data(), yuy2.size(), kWidth * 2};
    EXPECT_TRUE(converter.convert(frame, *odd));
  }
  {
    RawFrame frame;
    frame.format = CameraPixelFormat::bgrx;
    // A frame 100000 pixels wide is refused by outputSize even though it has no plane data at all.
    frame.width = 100000;
    frame.height = 10;
    EXPECT_FALSE(converter.outputSize(frame)) << "absurd sizes are refused";
  }
}

TEST(FrameConverterTest, AnMjpegFrameDecodesAtItsOwnSize) {
  // Cameras sometimes send a JPEG of another size than negotiated; its header decides.
  const auto source = gradient();
  Encoded e = encode(*source, CameraPixelFormat::mjpeg);
  // The negotiated size is overwritten, but outputSize still reports the 64×48 from the JPEG
  // header.
  e.frame.width = 1280;
  e.frame.height = 720;
  FrameConverter converter;
  EXPECT_EQ(converter.outputSize(e.frame), std::make_pair(kWidth, kHeight));
}

}  // namespace
}  // namespace vorlane
