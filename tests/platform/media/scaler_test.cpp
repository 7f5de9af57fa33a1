/*
 * Tests the media scaler: aspect-fill crop geometry, cropped and stretched scaling with bilinear
 * and box filters, refusal of bad regions and strides, I420 plane layout, BGRA to I420 conversion
 * and back, box blur against a direct average, and solid fills. The helpers treat a pixel as a
 * 32-bit ARGB value stored low byte first, so byte 0 is blue, 1 green, 2 red and 3 alpha. Expected
 * values are either exact or given a small tolerance where filtering or colour conversion rounds.
 */
#include "platform/media/scaler.h"

#include <gtest/gtest.h>

#include <random>

namespace vorlane {
namespace {

// Writes the colour low byte first (B, G, R, A) into every pixel of the rectangle; there is no
// bounds check, so the rectangle must lie inside the picture.
void fillRect(PixelBuffer& picture, int x0, int y0, int width, int height, uint32_t argb) {
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x) {
      uint8_t* pixel = picture.row(y) + x * 4;
      pixel[0] = static_cast<uint8_t>(argb);
      pixel[1] = static_cast<uint8_t>(argb >> 8);
      pixel[2] = static_cast<uint8_t>(argb >> 16);
      pixel[3] = static_cast<uint8_t>(argb >> 24);
    }
  }
}

// libyuv's filtered ARGB scaling loses up to 2 levels (its weights sum to 127/128).
void expectColourNear(const PixelBuffer& picture, int x, int y, uint32_t argb) {
  const uint8_t* pixel = picture.row(y) + x * 4;
  for (int c = 0; c < 4; ++c) {
    // Channel c of the packed colour sits at bits 8c to 8c + 7, matching byte c of the pixel in
    // memory.
    const int expected = static_cast<int>((argb >> (8 * c)) & 0xFF);
    EXPECT_NEAR(pixel[c], expected, 2) << "at " << x << "," << y << " channel " << c;
  }
}

// Packs the four bytes the same way fillRect unpacks them, so a pixel can be compared exactly with
// a 0xAARRGGBB constant.
uint32_t pixelAt(const PixelBuffer& picture, int x, int y) {
  const uint8_t* pixel = picture.row(y) + x * 4;
  return uint32_t{pixel[0]} | uint32_t{pixel[1]} << 8 | uint32_t{pixel[2]} << 16 |
         uint32_t{pixel[3]} << 24;
}

TEST(ScalerTest, AspectFillCropIsTheLargestCentredRegionOfTheDestinationShape) {
  struct Case {
    int sw, sh, dw, dh;
    PixelRect expected;
  };
  // Worked cases: 640 × 480 into 16:9 keeps full width, 640 × 9 / 16 = 360 rows, leaving 120 split
  // 60 above and below; 1080 × 1920 gives 1080 × 9 / 16 = 607.5, rounded to 608, with y = (1920 −
  // 608) / 2 = 656; a zero dimension on either side yields an empty rect.
  const Case cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},   // same shape
      {640, 480, 1280, 720, {0, 60, 640, 360}},      // 4:3 into 16:9: top and bottom cut
      {1280, 720, 720, 720, {280, 0, 720, 720}},     // 16:9 into a square: sides cut
      {1080, 1920, 1280, 720, {0, 656, 1080, 608}},  // portrait into landscape (607.5 rounds up)
      {101, 100, 100, 100, {0, 0, 100, 100}},        // odd leftover column goes to the right
      {0, 100, 100, 100, {}},                        // no source
      {100, 100, 100, 0, {}},                        // no destination
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aspectFillCrop(c.sw, c.sh, c.dw, c.dh), c.expected)
        << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(ScalerTest, AspectFillShowsOnlyTheCentreAndNothingOfTheCutSides) {
  // Red | green | blue bands; a 2:1 destination of a 4:1 source keeps only the green middle.
  auto source = PixelBuffer::create(400, 100);
  // Bands are red on columns 0–99, green on 100–299 and blue on 300–399; the 2:1 crop of a 400 ×
  // 100 source is 200 × 100 at x = 100, exactly the green band.
  fillRect(*source, 0, 0, 100, 100, 0xFFFF0000);
  fillRect(*source, 100, 0, 200, 100, 0xFF00FF00);
  fillRect(*source, 300, 0, 100, 100, 0xFF0000FF);
  // Both filters must stop sampling at the crop edge; any tap reaching past it would bring red or
  // blue into the edge columns.
  for (ScaleFilter filter : {ScaleFilter::bilinear, ScaleFilter::box}) {
    auto destination = PixelBuffer::create(60, 30);
    ASSERT_TRUE(scaleAspectFill(*source, *destination, filter));
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 60; ++x) {
        // Red and blue stay 0 exactly: nothing of the cut sides bleeds in.
        ASSERT_EQ(destination->row(y)[x * 4 + 0], 0) << x << "," << y;
        ASSERT_EQ(destination->row(y)[x * 4 + 2], 0) << x << "," << y;
        expectColourNear(*destination, x, y, 0xFF00FF00);
      }
    }
  }
}

TEST(ScalerTest, StretchMapsQuadrantsToQuadrants) {
  auto source = PixelBuffer::create(64, 64);
  fillRect(*source, 0, 0, 32, 32, 0xFFFF0000);
  fillRect(*source, 32, 0, 32, 32, 0xFF00FF00);
  fillRect(*source, 0, 32, 32, 32, 0xFF0000FF);
  fillRect(*source, 32, 32, 32, 32, 0xFFFFFFFF);
  auto destination = PixelBuffer::create(200, 50);
  // 64 × 64 into 200 × 50 maps each 32 × 32 quadrant onto 100 × 25; the sampled points lie well
  // inside each quadrant, so blending across the seams cannot reach them.
  ASSERT_TRUE(scaleStretch(*source, *destination));
  expectColourNear(*destination, 10, 5, 0xFFFF0000);
  expectColourNear(*destination, 190, 5, 0xFF00FF00);
  expectColourNear(*destination, 10, 45, 0xFF0000FF);
  expectColourNear(*destination, 190, 45, 0xFFFFFFFF);
  // Halving is an exact box average.
  auto half = PixelBuffer::create(32, 32);
  // A 64 → 32 box reduction averages 2 × 2 blocks, each lying wholly inside one quadrant, so the
  // colours come out exact.
  ASSERT_TRUE(scaleStretch(*source, *half, ScaleFilter::box));
  EXPECT_EQ(pixelAt(*half, 25, 25), 0xFFFFFFFFu);
  EXPECT_EQ(pixelAt(*half, 3, 3), 0xFFFF0000u);
}

TEST(ScalerTest, RegionsOutsideTheSourceAreRefused) {
  auto source = PixelBuffer::create(100, 50);
  auto destination = PixelBuffer::create(10, 10);
  const MutableBgraView out = mutableBgraView(*destination);
  // Each rect breaks one rule: negative x, negative y, right edge at 101 beyond 100, bottom edge
  // at 51 beyond 50, zero width, and width larger than the source.
  for (const PixelRect& region :
       {PixelRect{-1, 0, 10, 10}, PixelRect{0, -1, 10, 10}, PixelRect{91, 0, 10, 10},
        PixelRect{0, 41, 10, 10}, PixelRect{0, 0, 0, 10}, PixelRect{0, 0, 101, 10}}) {
    EXPECT_FALSE(scaleRegion(bgraView(*source), region, out))
        << region.x << "," << region.y << " " << region.width << "x" << region.height;
  }
  // This region ends exactly at the source's bottom-right corner (90 + 10 = 100, 40 + 10 = 50),
  // which is allowed.
  EXPECT_TRUE(scaleRegion(bgraView(*source), PixelRect{90, 40, 10, 10}, out));
  EXPECT_FALSE(scaleStretch(BgraView{nullptr, 10, 10, 40}, out));
  // 100 pixels need 400 bytes per row; 399 is one byte short.
  EXPECT_FALSE(scaleStretch(BgraView{source->data(), 100, 50, 399}, out));  // stride too short
}

TEST(ScalerTest, I420BufferHasAlignedPlanesOfTheRightSizes) {
  // Odd sizes: the checks below expect chroma planes of at least 51 × 26, the luma size halved and
  // rounded up, each plane starting on a 64-byte boundary.
  I420Buffer buffer(101, 51);
  const I420View view = buffer.view();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view.y) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view.u) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view.v) % 64, 0u);
  EXPECT_GE(view.strideY, 101);
  EXPECT_GE(view.strideU, 51);
  // The planes must not overlap: U begins after 51 luma rows, and V after 26 chroma rows.
  EXPECT_GE(view.u, view.y + view.strideY * 51);
  EXPECT_GE(view.v, view.u + view.strideU * 26);
}

TEST(ScalerTest, BgraToI420UsesLimitedRangeBt601) {
  struct Case {
    uint32_t argb;
    int y, u, v;
  };
  // Limited range puts white at Y 235, black at Y 16, and greys at neutral chroma 128; the
  // remaining two cases are pure red and pure blue.
  const Case cases[] = {
      {0xFFFFFFFF, 235, 128, 128},
      {0xFF000000, 16, 128, 128},
      {0xFFFF0000, 82, 90, 240},   // red
      {0xFF0000FF, 41, 240, 110},  // blue
  };
  for (const Case& c : cases) {
    auto picture = PixelBuffer::create(16, 16);
    fillBgra(*picture, c.argb);
    I420Buffer yuv(16, 16);
    ASSERT_TRUE(bgraToI420(*picture, yuv.view()));
    // The picture is uniform, so any sample index works; 5 and 3 are simply inside the planes.
    EXPECT_NEAR(yuv.view().y[5], c.y, 2) << std::hex << c.argb;
    EXPECT_NEAR(yuv.view().u[3], c.u, 2) << std::hex << c.argb;
    EXPECT_NEAR(yuv.view().v[3], c.v, 2) << std::hex << c.argb;
  }
}

TEST(ScalerTest, I420RoundTripKeepsSmoothPictures) {
  auto picture = PixelBuffer::create(128, 72);
  // A smooth gradient: blue rises 1 per column, green 2 per row, red falls 1 every two columns, so
  // 2 × 2 chroma subsampling loses little.
  for (int y = 0; y < 72; ++y) {
    for (int x = 0; x < 128; ++x) {
      uint8_t* pixel = picture->row(y) + x * 4;
      pixel[0] = static_cast<uint8_t>(40 + x);
      pixel[1] = static_cast<uint8_t>(30 + y * 2);
      pixel[2] = static_cast<uint8_t>(200 - x / 2);
      pixel[3] = 255;
    }
  }
  I420Buffer yuv(128, 72);
  ASSERT_TRUE(bgraToI420(*picture, yuv.view()));
  auto back = PixelBuffer::create(128, 72);
  ASSERT_TRUE(i420ToBgra(std::as_const(yuv).view(), *back));
  int worst = 0;
  for (int y = 0; y < 72; ++y) {
    for (int x = 0; x < 128 * 4; ++x) {
      // Compares every byte, alpha included, and keeps the largest absolute difference.
      worst = std::max(worst, std::abs(picture->row(y)[x] - back->row(y)[x]));
    }
  }
  EXPECT_LE(worst, 6);
  // I420 carries no alpha, so the conversion back must write opaque alpha.
  EXPECT_EQ(back->row(7)[7 * 4 + 3], 255);

  // 64 wide against a 128-wide picture: both directions must refuse mismatched sizes.
  I420Buffer wrongSize(64, 72);
  EXPECT_FALSE(bgraToI420(*picture, wrongSize.view()));
  EXPECT_FALSE(i420ToBgra(std::as_const(wrongSize).view(), *back));
}

// The box average computed the slow way, for comparison.
uint8_t referenceBox(const PixelBuffer& source, int x, int y, int c, int radius) {
  // Clamps the window at the picture edges and divides by the pixels actually covered, rounding to
  // nearest via count / 2; a corner pixel with radius 1 averages only 2 × 2 = 4 pixels.
  uint32_t sum = 0;
  uint32_t count = 0;
  for (int yy = std::max(0, y - radius); yy <= std::min(source.height() - 1, y + radius); ++yy) {
    for (int xx = std::max(0, x - radius); xx <= std::min(source.width() - 1, x + radius); ++xx) {
      sum += source.row(yy)[xx * 4 + c];
      ++count;
    }
  }
  return static_cast<uint8_t>((sum + count / 2) / count);
}

TEST(ScalerTest, BoxBlurMatchesTheDirectAverageIncludingEdges) {
  // A fixed seed keeps the random picture the same on every run.
  std::mt19937 random(7);
  auto source = PixelBuffer::create(37, 23);
  for (int y = 0; y < 23; ++y) {
    for (int x = 0; x < 37 * 4; ++x) {
      source->row(y)[x] = static_cast<uint8_t>(random());
    }
  }
  // One scratch is reused across all radii, so reuse between calls of different sizes is exercised
  // too.
  BoxBlurScratch scratch;
  // Radius 0 must copy the source; radius 30 exceeds both 37 and 23, so every window is clamped on
  // both sides.
  for (int radius : {0, 1, 3, 30}) {
    auto blurred = PixelBuffer::create(37, 23);
    ASSERT_TRUE(boxBlur(*source, *blurred, radius, scratch)) << radius;
    for (int y = 0; y < 23; ++y) {
      for (int x = 0; x < 37; ++x) {
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(blurred->row(y)[x * 4 + c], referenceBox(*source, x, y, c, radius))
              << "radius " << radius << " at " << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

TEST(ScalerTest, BoxBlurRefusesBadArguments) {
  auto source = PixelBuffer::create(20, 20);
  auto other = PixelBuffer::create(21, 20);
  BoxBlurScratch scratch;
  // The source and destination sizes differ.
  EXPECT_FALSE(boxBlur(*source, *other, 2, scratch));
  EXPECT_FALSE(boxBlur(*source, *source, 2, scratch));  // in place
  auto destination = PixelBuffer::create(20, 20);
  // A negative radius is refused.
  EXPECT_FALSE(boxBlur(*source, *destination, -1, scratch));
  // The radius just above the allowed maximum is refused.
  EXPECT_FALSE(boxBlur(*source, *destination, kMaxBoxBlurRadius + 1, scratch));
}

TEST(ScalerTest, FillWritesTheColourInBgraOrder) {
  auto picture = PixelBuffer::create(5, 3);
  // 0x80112233 is alpha 0x80, red 0x11, green 0x22, blue 0x33, stored in memory as 33 22 11 80;
  // the checked pixel (4, 2) is the last one in the picture.
  fillBgra(*picture, 0x80112233);
  const uint8_t* pixel = picture->row(2) + 4 * 4;
  EXPECT_EQ(pixel[0], 0x33);
  EXPECT_EQ(pixel[1], 0x22);
  EXPECT_EQ(pixel[2], 0x11);
  EXPECT_EQ(pixel[3], 0x80);
}

}  // namespace
}  // namespace vorlane
