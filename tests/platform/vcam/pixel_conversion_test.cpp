#include "platform/vcam/pixel_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vorlane::vcam {
namespace {

// A 4 x 2 picture: red, green, blue, white on the top row; black, grey (128), yellow, half-
// transparent cyan below; stride padded to 32 bytes.
struct Picture {
  static constexpr int kWidth = 4;
  static constexpr int kHeight = 2;
  static constexpr size_t kStride = 32;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * kHeight, 0xEE);
  Picture() {
    const uint32_t pixels[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF,
                               0xFF000000, 0xFF808080, 0xFFFFFF00, 0x8000FFFF};
    for (int i = 0; i < 8; ++i) {
      std::memcpy(&bytes[(i / 4) * kStride + (i % 4) * 4], &pixels[i], 4);
    }
  }
  FrameView view() const { return FrameView{bytes.data(), kStride, kWidth, kHeight}; }
};

TEST(PixelConversionTest, LayoutsOfEveryFormat) {
  EXPECT_EQ(layoutOf(PixelFormat::bgra, 1920, 1080).size, 1920u * 1080 * 4);
  EXPECT_EQ(layoutOf(PixelFormat::rgbx, 1920, 1080).stride, 7680u);
  EXPECT_EQ(layoutOf(PixelFormat::yuy2, 1920, 1080).stride, 3840u);
  EXPECT_EQ(layoutOf(PixelFormat::yuy2, 1920, 1080).size, 3840u * 1080);
  EXPECT_EQ(layoutOf(PixelFormat::i420, 1920, 1080).size, 1920u * 1080 * 3 / 2);
  // Odd sizes round the chroma up.
  EXPECT_EQ(layoutOf(PixelFormat::i420, 3, 3).size, 9u + 2 * 2 * 2);
  EXPECT_EQ(layoutOf(PixelFormat::yuy2, 3, 1).stride, 8u);
}

TEST(PixelConversionTest, RgbFormatsKeepOrSwapTheChannels) {
  Picture picture;
  std::vector<uint8_t> out(layoutOf(PixelFormat::bgra, 4, 2).size);
  ASSERT_TRUE(convertFrame(picture.view(), PixelFormat::bgra, out));
  // The stride padding is gone; the pixels are the same bytes.
  EXPECT_EQ(std::memcmp(out.data(), picture.bytes.data(), 16), 0);
  EXPECT_EQ(std::memcmp(out.data() + 16, picture.bytes.data() + 32, 16), 0);

  ASSERT_TRUE(convertFrame(picture.view(), PixelFormat::rgba, out));
  const uint8_t red[] = {0xFF, 0x00, 0x00, 0xFF};
  const uint8_t blue[] = {0x00, 0x00, 0xFF, 0xFF};
  const uint8_t cyan[] = {0x00, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(std::memcmp(out.data(), red, 4), 0);
  EXPECT_EQ(std::memcmp(out.data() + 8, blue, 4), 0);
  EXPECT_EQ(std::memcmp(out.data() + 28, cyan, 4), 0);
}

TEST(PixelConversionTest, YuvFormatsUseLimitedRangeBt601) {
  Picture picture;
  std::vector<uint8_t> yuy2(layoutOf(PixelFormat::yuy2, 4, 2).size);
  ASSERT_TRUE(convertFrame(picture.view(), PixelFormat::yuy2, yuy2));
  // Row 0: Y(red) U V-ish pair, then Y(blue) ... ; row 1 starts with black then grey.
  EXPECT_NEAR(yuy2[0], 82, 2);    // Y of red
  EXPECT_NEAR(yuy2[2], 145, 2);   // Y of green
  EXPECT_NEAR(yuy2[6], 235, 1);   // Y of white
  EXPECT_EQ(yuy2[8], 16);         // Y of black
  EXPECT_NEAR(yuy2[10], 126, 2);  // Y of grey 128

  std::vector<uint8_t> i420(layoutOf(PixelFormat::i420, 4, 2).size);
  ASSERT_TRUE(convertFrame(picture.view(), PixelFormat::i420, i420));
  EXPECT_NEAR(i420[0], 82, 2);
  EXPECT_EQ(i420[4], 16);
  EXPECT_NEAR(i420[3], 235, 1);
  // Two U and two V samples follow the eight Y samples.
  ASSERT_EQ(i420.size(), 12u);
}

TEST(PixelConversionTest, RefusesEmptyFramesAndShortDestinations) {
  Picture picture;
  std::vector<uint8_t> shortBuffer(layoutOf(PixelFormat::bgra, 4, 2).size - 1, 0x11);
  EXPECT_FALSE(convertFrame(picture.view(), PixelFormat::bgra, shortBuffer));
  EXPECT_EQ(shortBuffer[0], 0x11);
  std::vector<uint8_t> out(64);
  EXPECT_FALSE(convertFrame(FrameView{}, PixelFormat::bgra, out));
  EXPECT_FALSE(convertFrame(FrameView{picture.bytes.data(), 8, 4, 2}, PixelFormat::bgra, out));
}

}  // namespace
}  // namespace vorlane::vcam
