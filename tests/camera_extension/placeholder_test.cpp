#include "camera-extension/placeholder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/scaler.h"

namespace vorlane::extension {
namespace {

struct Box {
  int left = 1 << 30;
  int top = 1 << 30;
  int right = -1;
  int bottom = -1;
  bool empty() const { return right < 0; }
};

uint32_t pixel(const PixelBuffer& picture, int x, int y) {
  return reinterpret_cast<const uint32_t*>(picture.row(y))[x];
}

// The box around every pixel that is not the background.
Box inkBox(const PixelBuffer& picture) {
  Box box;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (pixel(picture, x, y) != kPlaceholderBackground) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

class PlaceholderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    picture = makePlaceholderPicture();
    ASSERT_TRUE(picture);
    box = inkBox(*picture);
    ASSERT_FALSE(box.empty()) << "no text drawn";
  }
  std::shared_ptr<const PixelBuffer> picture;
  Box box;
};

TEST_F(PlaceholderTest, BackgroundIsExactlyOpaqueDarkGreyOutsideTheText) {
  EXPECT_EQ(picture->width(), 1920);
  EXPECT_EQ(picture->height(), 1080);
  // In memory: blue, green, red 0x32 and alpha 0xFF.
  const uint8_t* corner = picture->row(0);
  EXPECT_EQ(corner[0], 0x32);
  EXPECT_EQ(corner[1], 0x32);
  EXPECT_EQ(corner[2], 0x32);
  EXPECT_EQ(corner[3], 0xFF);
  // One line of 22 characters at 32 points: a small box in the middle, nothing elsewhere.
  EXPECT_LT(box.right - box.left, 500);
  EXPECT_LT(box.bottom - box.top, 50);
  for (int y : {0, box.top - 1, box.bottom + 1, 1079}) {
    for (int x = 0; x < 1920; x += 7) {
      ASSERT_EQ(pixel(*picture, x, y), kPlaceholderBackground) << x << "," << y;
    }
  }
}

TEST_F(PlaceholderTest, TextIsCentredWithItsBaselineAtHalfHeight) {
  const TextMetrics metrics = measureText(kPlaceholderText, placeholderTextStyle());
  const double left = (1920 - metrics.advanceWidth) / 2;
  // The ink lies within the typeset line, centred on the picture.
  EXPECT_GE(box.left, static_cast<int>(left) - 1);
  EXPECT_LE(box.right, static_cast<int>(left + metrics.advanceWidth) + 1);
  EXPECT_NEAR((box.left + box.right) / 2.0, 960, metrics.advanceWidth / 22);
  // Capitals and "l" reach well above the baseline; "g" descends a little below it.
  EXPECT_LT(box.top, 540 - 18);
  EXPECT_GT(box.bottom, 540);
  EXPECT_LT(box.bottom, 540 + 12);
}

TEST_F(PlaceholderTest, TextIsWhiteAtSeventyPercentAndReadsMirrored) {
  // The brightest pixel is white at 70 % over the grey: 0.7 × 255 + 0.3 × 50 ≈ 194.
  uint32_t brightest = 0;
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = box.left; x <= box.right; ++x) {
      brightest = std::max(brightest, pixel(*picture, x, y) & 0xFF);
    }
  }
  EXPECT_NEAR(static_cast<int>(brightest), 194, 2);

  // The same text drawn unmirrored, flipped left to right, is the same picture.
  auto plain = PixelBuffer::create(1920, 1080);
  fillBgra(*plain, kPlaceholderBackground);
  TextDrawing drawing = placeholderTextDrawing(1920, 1080);
  drawing.mirrored = false;
  ASSERT_TRUE(drawText(*plain, kPlaceholderText, placeholderTextStyle(), drawing));
  long difference = 0;
  long inkPixels = 0;
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const int mirrored = static_cast<int>(pixel(*picture, x, y) & 0xFF);
      const int flipped = static_cast<int>(pixel(*plain, 1919 - x, y) & 0xFF);
      difference += std::abs(mirrored - flipped);
      inkPixels += mirrored != 0x32 ? 1 : 0;
    }
  }
  ASSERT_GT(inkPixels, 1000);
  EXPECT_LT(static_cast<double>(difference) / static_cast<double>(inkPixels), 3.0);
  // And it is not the unflipped picture: the first letter "W" sits on the right.
  long unflippedDifference = 0;
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = 0; x < 1920; ++x) {
      unflippedDifference += std::abs(static_cast<int>(pixel(*picture, x, y) & 0xFF) -
                                      static_cast<int>(pixel(*plain, x, y) & 0xFF));
    }
  }
  EXPECT_GT(unflippedDifference, difference * 10);
}

}  // namespace
}  // namespace vorlane::extension
