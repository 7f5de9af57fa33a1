/*
 * Tests the small frame helpers. One is the 5-byte header, the magic "JPG1" and a quality byte,
 * put in front of JPEG data and removed only when it is exactly that magic with a payload behind
 * it. The others are the "p50/p90/max" latency text, the arrival time stamped on a `PixelBuffer`,
 * and the paused placeholder picture, which is drawn once and then reused.
 */
#include "app/capture/frames/frame_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "platform/media/jpeg_codec.h"

namespace vorlane {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values) {
    // Each int is cut to a byte, so character and hex values can be mixed in one list.
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

TEST(FrameHeadersTest, StripFrameHeaderTakesTheJpegOnlyFromFramedData) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  // The header is removed only when the first four bytes are exactly the upper-case "JPG1" and at
  // least one byte follows the quality byte. A header alone, another version digit, lower case,
  // short data and empty input all come back unchanged.
  const Case cases[] = {
      {"header only passes through", bytes({'J', 'P', 'G', '1', 80}),
       bytes({'J', 'P', 'G', '1', 80})},
      {"one byte behind the header", bytes({'J', 'P', 'G', '1', 80, 0xFF}), bytes({0xFF})},
      {"longer payload", bytes({'J', 'P', 'G', '1', 7, 0xFF, 0xD8, 0xFF}),
       bytes({0xFF, 0xD8, 0xFF})},
      {"other version digit", bytes({'J', 'P', 'G', '2', 80, 0xFF, 0xD8}),
       bytes({'J', 'P', 'G', '2', 80, 0xFF, 0xD8})},
      {"lower-case magic", bytes({'j', 'p', 'g', '1', 80, 0xFF}),
       bytes({'j', 'p', 'g', '1', 80, 0xFF})},
      {"plain jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16}),
       bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16})},
      {"short data", bytes({'J', 'P'}), bytes({'J', 'P'})},
      {"empty", Bytes{}, Bytes{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripFrameHeader(c.input), c.expected) << c.name;
    // The span overload must agree with the one that returns owned bytes.
    const auto view = stripFrameHeader(std::span<const uint8_t>(c.input));
    EXPECT_EQ(Bytes(view.begin(), view.end()), c.expected) << c.name;
  }
}

TEST(FrameHeadersTest, AddFrameHeaderPutsMagicAndQualityInFront) {
  Bytes jpeg(1000);
  for (size_t i = 0; i < jpeg.size(); ++i) {
    // Multiplying by 31 and cutting to a byte gives a varied pattern, so a payload copied to the
    // wrong offset would not match.
    jpeg[i] = static_cast<uint8_t>(i * 31);
  }
  const Bytes framed = addFrameHeader(jpeg, 80);
  ASSERT_EQ(framed.size(), 1005u);
  // These are the same magic bytes as the character literals in the strip cases.
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), bytes({0x4A, 0x50, 0x47, 0x31}));
  EXPECT_EQ(framed[4], 80);
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), framed.begin() + 5));
  EXPECT_EQ(stripFrameHeader(framed), jpeg);
  // An empty payload yields the header alone, and a quality of 255 is stored unchanged.
  EXPECT_EQ(addFrameHeader(Bytes{}, 255), bytes({'J', 'P', 'G', '1', 255}));
}

TEST(FrameHeadersTest, LatencySummaryGivesRoundedP50P90AndMax) {
  struct Case {
    std::vector<double> values;
    std::string expected;
  };
  // The cases fit the rule that the values are sorted and the p-th value is taken at index n × p
  // rounded down. For 10 values that is index 5 (6) and index 9 (10). For {1.49, 3, 100.5} it is
  // index 1 (3) and index 2 (100.5, printed as "100").
  const Case cases[] = {
      {{}, "-"},
      {{5}, "5/5/5"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "6/10/10"},  // p50 is the element at index 5
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, "6/10/10"},  // input order does not matter
      {{2.4, 2.6}, "3/3/3"},
      {{1.49, 100.5, 3}, "3/100/100"},  // "%.0f" rounds halves to even
      {{0.4, 0.6, 1000.49}, "1/1000/1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latencySummary(c.values), c.expected);
  }
  // Twenty values: p90 is the element at index 18.
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) {
    twenty.push_back(i);
  }
  // For 20 values p50 is index 10, which holds 11.
  EXPECT_EQ(latencySummary(twenty), "11/19/20");
}

TEST(FrameHeadersTest, LatencySummaryKeepsOrderWithNotANumber) {
  EXPECT_EQ(latencySummary(std::vector<double>{3, NAN, 1, 2}), "3/nan/nan");
}

TEST(FrameHeadersTest, ArrivalTimeIsAbsentUntilStamped) {
  auto buffer = PixelBuffer::create(4, 4);
  // A fresh buffer has no stamp. `UINT64_MAX` reads back as itself, so no value is reserved to
  // mean "absent".
  EXPECT_EQ(frameArrivalNs(*buffer), std::nullopt);
  setFrameArrivalNs(*buffer, 123'456'789'012ull);
  EXPECT_EQ(frameArrivalNs(*buffer), 123'456'789'012ull);
  setFrameArrivalNs(*buffer, UINT64_MAX);
  EXPECT_EQ(frameArrivalNs(*buffer), UINT64_MAX);
}

TEST(FrameHeadersTest, PausedPlaceholderIsADarkPictureWithCentredLightText) {
  const SharedBytes jpeg = pausedPlaceholderJpeg();
  ASSERT_NE(jpeg, nullptr);
  ASSERT_FALSE(jpeg->empty());
  // The same pointer comes back each time, so the picture is drawn only once.
  EXPECT_EQ(pausedPlaceholderJpeg().get(), jpeg.get());  // drawn once

  auto decoded = decodeJpeg(jpeg->data(), jpeg->size());
  ASSERT_TRUE(decoded);
  const PixelBuffer& picture = *decoded.value();
  ASSERT_EQ(picture.width(), 1280);
  ASSERT_EQ(picture.height(), 720);

  // Background RGB (0.08, 0.08, 0.09) is about (20, 20, 23).
  for (const auto& [x, y] :
       {std::pair{5, 5}, std::pair{1270, 10}, std::pair{640, 700}, std::pair{10, 400}}) {
    const uint8_t* pixel = picture.row(y) + x * 4;
    // Bytes are in B, G, R order. 0.08 × 255 ≈ 20 and 0.09 × 255 ≈ 23.
    EXPECT_NEAR(pixel[2], 20, 4) << x << "," << y;
    EXPECT_NEAR(pixel[1], 20, 4) << x << "," << y;
    EXPECT_NEAR(pixel[0], 23, 4) << x << "," << y;
  }
  // The text: light pixels, centred in both directions.
  int left = INT_MAX;
  int right = -1;
  int top = INT_MAX;
  int bottom = -1;
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) {
      // Any pixel with green above 150 counts as text, and the bounding box of those pixels must
      // be centred within 4 pixels.
      if (picture.row(y)[x * 4 + 1] > 150) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  ASSERT_GE(right, 0);
  EXPECT_NEAR((left + right + 1) / 2.0, 640, 4);
  EXPECT_NEAR((top + bottom + 1) / 2.0, 360, 4);
  EXPECT_GT(right - left, 300);  // a whole line of about 33-point text
  EXPECT_LT(bottom - top, 60);
}

}  // namespace
}  // namespace vorlane
