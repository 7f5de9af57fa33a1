/*
 * Tests text measurement and drawing into BGRA pictures. measureText results must grow with size,
 * length and weight. drawText's placement modes, mirroring, scale factor, alpha blending and
 * refusals are checked through the ink box, the bounding box of pixels that differ from the
 * background colour. Drawing into a PixelBuffer and drawing into raw pixel memory must give the
 * same bytes.
 */
#include "platform/media/text_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "platform/media/scaler.h"

namespace vorlane {
namespace {

// The box starts inverted (left and top at INT_MAX, right and bottom at -1), so the first ink
// pixel sets all four sides and a box with no ink reports empty.
struct Box {
  int left = INT_MAX;
  int top = INT_MAX;
  int right = -1;   // inclusive
  int bottom = -1;  // inclusive
  bool empty() const { return right < 0; }
  // The +1 accounts for the inclusive right edge: ink on columns 10–19 spans 10 pixels and has
  // centre 15.
  double centreX() const { return (left + right + 1) / 2.0; }
  double centreY() const { return (top + bottom + 1) / 2.0; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// The pixels that differ from the background colour.
Box inkBox(const PixelBuffer& picture, uint32_t background) {
  Box box;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const uint8_t* pixel = picture.row(y) + x * 4;
      // Compares whole pixels in the same ARGB packing as the background argument, so a change in
      // any channel, alpha included, counts as ink.
      const uint32_t value = uint32_t{pixel[0]} | uint32_t{pixel[1]} << 8 |
                             uint32_t{pixel[2]} << 16 | uint32_t{pixel[3]} << 24;
      if (value != background) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

TEST(TextPictureTest, MeasurementsGrowWithTextSizeAndWeight) {
  TextStyle style;
  style.size = 20;
  const TextMetrics short_ = measureText("Vorlane", style);
  const TextMetrics long_ = measureText("Vorlane Vorlane", style);
  EXPECT_GT(short_.advanceWidth, 40);
  // The doubled text with a space between should be nearly twice as wide; 1.8 leaves room for the
  // space and spacing differences.
  EXPECT_GT(long_.advanceWidth, short_.advanceWidth * 1.8);
  EXPECT_GT(short_.lineHeight, 20);
  EXPECT_GT(short_.baseline, 10);
  EXPECT_LT(short_.baseline, short_.lineHeight);
  EXPECT_GT(short_.inkHeight, 10);
  // The +1 lets ink rounded outward reach one pixel past the line.
  EXPECT_LE(short_.inkY + short_.inkHeight, short_.lineHeight + 1);

  TextStyle doubled = style;
  doubled.size = 40;
  // Doubling the size doubles the advance, within 5 %.
  EXPECT_NEAR(measureText("Vorlane", doubled).advanceWidth, short_.advanceWidth * 2,
              short_.advanceWidth * 0.05);

  TextStyle bold = style;
  bold.weight = FontWeight::bold;
  EXPECT_GT(measureText("Vorlane", bold).advanceWidth, short_.advanceWidth);

  // A monospaced family gives every character the same advance.
  TextStyle mono = style;
  mono.family = "DejaVu Sans Mono";
  // In a monospaced family, eight narrow and eight wide characters have the same total advance.
  EXPECT_NEAR(measureText("iiiiiiii", mono).advanceWidth,
              measureText("WWWWWWWW", mono).advanceWidth, 0.01);

  EXPECT_EQ(measureText("", style).advanceWidth, 0);
}

TEST(TextPictureTest, CentredTextSitsInTheMiddleOfThePicture) {
  auto picture = PixelBuffer::create(400, 120);
  TextStyle style;
  style.size = 30;
  style.weight = FontWeight::bold;
  TextDrawing drawing;
  // With default placement, the ink is expected centred on both axes within 1.5 pixels and as
  // large as the measured ink within 2.5.
  drawing.background = TextColor::fromArgb(0xFF000000);
  ASSERT_TRUE(drawText(*picture, "Camera paused", style, drawing));
  const Box box = inkBox(*picture, 0xFF000000);
  ASSERT_FALSE(box.empty());
  EXPECT_NEAR(box.centreX(), 200, 1.5);
  EXPECT_NEAR(box.centreY(), 60, 1.5);
  const TextMetrics metrics = measureText("Camera paused", style);
  EXPECT_NEAR(box.width(), metrics.inkWidth, 2.5);
  EXPECT_NEAR(box.height(), metrics.inkHeight, 2.5);
}

TEST(TextPictureTest, MirroredDrawingIsTheLeftRightImage) {
  TextStyle style;
  style.size = 24;
  TextDrawing drawing;
  drawing.background = TextColor::fromArgb(0xFF202020);
  // Text is anchored by its left x and top y, so the plain ink should start near x = 12.
  drawing.horizontal = HorizontalPlacement::atX;
  drawing.vertical = VerticalPlacement::topAtY;
  drawing.x = 12;
  drawing.y = 8;
  auto plain = PixelBuffer::create(300, 60);
  ASSERT_TRUE(drawText(*plain, "Rk", style, drawing));
  drawing.mirrored = true;
  auto mirrored = PixelBuffer::create(300, 60);
  ASSERT_TRUE(drawText(*mirrored, "Rk", style, drawing));

  const Box plainBox = inkBox(*plain, 0xFF202020);
  const Box mirroredBox = inkBox(*mirrored, 0xFF202020);
  ASSERT_FALSE(plainBox.empty());
  EXPECT_NEAR(plainBox.left, 12, 3);
  // Mirroring maps column x to 299 − x in a 300-wide picture, so a left edge at 12 becomes a right
  // edge near 287, while rows stay where they were.
  EXPECT_NEAR(mirroredBox.right, 300 - 1 - plainBox.left, 1);
  EXPECT_NEAR(mirroredBox.left, 300 - 1 - plainBox.right, 1);
  EXPECT_EQ(mirroredBox.top, plainBox.top);
  long difference = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 300; ++x) {
      // Compares the green byte of each pixel with that of its mirror partner; the limit allows an
      // average of 2 levels per pixel.
      difference += std::abs(plain->row(y)[x * 4 + 1] - mirrored->row(y)[(299 - x) * 4 + 1]);
    }
  }
  // Glyph rasterisation may differ at the edges by rounding only.
  EXPECT_LT(difference, 60 * 300 * 2);
}

TEST(TextPictureTest, WaitingPlaceholderStyleLeavesTheBackgroundExact) {
  // The virtual camera's placeholder: bold monospaced white at 70 % on 0xFF323232, centred by its
  // advance, baseline at half height, mirrored.
  auto picture = PixelBuffer::create(640, 360);
  TextStyle style;
  style.family = "DejaVu Sans Mono";
  style.weight = FontWeight::bold;
  style.size = 32;
  style.color = TextColor{1, 1, 1, 0.7};
  TextDrawing drawing;
  drawing.background = TextColor::fromArgb(0xFF323232);
  drawing.horizontal = HorizontalPlacement::centredByAdvance;
  drawing.vertical = VerticalPlacement::baselineAtY;
  drawing.y = 180;
  drawing.mirrored = true;
  ASSERT_TRUE(drawText(*picture, "Waiting for Vorlane...", style, drawing));

  const Box box = inkBox(*picture, 0xFF323232);
  ASSERT_FALSE(box.empty());
  const TextMetrics metrics = measureText("Waiting for Vorlane...", style);
  // The advance box is centred; glyph ink stays within it.
  EXPECT_GE(box.left, static_cast<int>((640 - metrics.advanceWidth) / 2) - 1);
  EXPECT_LE(box.right, static_cast<int>((640 + metrics.advanceWidth) / 2) + 1);
  // With the baseline at y = 180, ink may descend at most lineHeight − baseline below it.
  EXPECT_LE(box.bottom, 180 + static_cast<int>(metrics.lineHeight - metrics.baseline));
  EXPECT_LT(box.top, 180);
  EXPECT_GT(box.bottom, 175);  // "g" descends below the baseline
  uint8_t brightest = 0;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      const uint8_t* pixel = picture->row(y) + x * 4;
      // The background is opaque and the text is blended over it, so alpha stays 0xFF everywhere;
      // white over grey keeps the red, green and blue bytes equal.
      EXPECT_EQ(pixel[3], 0xFF);
      EXPECT_TRUE(pixel[0] == pixel[1] && pixel[1] == pixel[2]);
      brightest = std::max(brightest, pixel[0]);
    }
  }
  // 70 % white over 0x32: 0.7 × 255 + 0.3 × 50 = 193.5.
  EXPECT_NEAR(brightest, 193.5, 1.5);
}

TEST(TextPictureTest, ScaleMultipliesTheDrawing) {
  TextStyle style;
  style.size = 11;
  style.color = TextColor{0, 0, 0, 1};
  TextDrawing drawing;
  drawing.background = TextColor::fromArgb(0xFFFFFFFF);
  drawing.horizontal = HorizontalPlacement::atX;
  drawing.vertical = VerticalPlacement::topAtY;
  drawing.x = 4;
  drawing.y = 2;
  auto single = PixelBuffer::create(120, 20);
  ASSERT_TRUE(drawText(*single, "HOLD", style, drawing));
  // Scale 2 into a picture twice as large: ink width, height and left offset (4 becomes 8) should
  // all double, allowing a few pixels for rounding.
  drawing.scale = 2;
  auto doubled = PixelBuffer::create(240, 40);
  ASSERT_TRUE(drawText(*doubled, "HOLD", style, drawing));
  const Box one = inkBox(*single, 0xFFFFFFFF);
  const Box two = inkBox(*doubled, 0xFFFFFFFF);
  ASSERT_FALSE(one.empty());
  EXPECT_NEAR(two.width(), one.width() * 2, 3);
  EXPECT_NEAR(two.height(), one.height() * 2, 3);
  EXPECT_NEAR(two.left, one.left * 2, 2);
}

TEST(TextPictureTest, RawPixelsAndPixelBuffersDrawAlike) {
  TextStyle style;
  style.size = 16;
  TextDrawing drawing;
  drawing.background = TextColor::fromArgb(0xFF000000);
  auto buffer = PixelBuffer::create(100, 40);
  ASSERT_TRUE(drawText(*buffer, "abc", style, drawing));
  // The raw buffer is tightly packed at 400 bytes per row; comparison goes row by row because the
  // PixelBuffer's rows are separated by its own stride.
  std::vector<uint8_t> raw(100 * 4 * 40);
  ASSERT_TRUE(drawText(raw.data(), 100, 40, 400, "abc", style, drawing));
  for (int y = 0; y < 40; ++y) {
    ASSERT_TRUE(std::equal(raw.begin() + y * 400, raw.begin() + (y + 1) * 400, buffer->row(y)));
  }
}

TEST(TextPictureTest, RefusesWhatCannotBeDrawn) {
  auto picture = PixelBuffer::create(50, 20);
  TextStyle style;
  TextDrawing drawing;
  EXPECT_FALSE(drawText(*picture, "\xC3\x28", style, drawing));  // not UTF-8
  drawing.scale = 0;
  // A drawing scale of 0 is refused.
  EXPECT_FALSE(drawText(*picture, "ok", style, drawing));
  drawing.scale = 1;
  std::vector<uint8_t> raw(50 * 4 * 20);
  // 50 pixels need 200 bytes per row; 199 is too short.
  EXPECT_FALSE(drawText(raw.data(), 50, 20, 199, "ok", style, drawing));  // stride below width
}

}  // namespace
}  // namespace vorlane
