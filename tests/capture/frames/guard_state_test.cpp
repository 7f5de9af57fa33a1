/*
 * Tests the demo guard state. The JSON decoder is strict about the hold flag and about the JSON
 * itself, but drops badly typed trust or reasons instead of failing. The tests also cover the
 * label text built from the state, the badge size in points and pixels, the rendered amber badge,
 * and attaching the state to a `PixelBuffer` and removing it again.
 */
#include "app/capture/frames/guard_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vorlane {
namespace {

std::optional<DemoGuardState> decode(std::string_view json) {
  // The string's characters are passed as raw bytes with their length, with no terminator needed.
  return decodeDemoGuardState(reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

DemoGuardState state(bool hold, std::optional<DemoGuardState::Trust> trust,
                     std::vector<std::string> why) {
  DemoGuardState result;
  result.hold = hold;
  result.trust = trust;
  result.why = std::move(why);
  return result;
}

TEST(GuardStateTest, DecodingIsTolerantExceptForHold) {
  using Trust = DemoGuardState::Trust;
  struct Case {
    const char* json;
    std::optional<DemoGuardState> expected;
  };
  // The root must be an object. A hold that is present must be a bool or null, or the whole decode
  // fails. Trust is kept only when both upper and lower are numbers, and extra keys inside it are
  // ignored. The reasons are kept only as an array made entirely of strings. Unknown keys are
  // skipped, while unclosed or trailing text and an invalid escape such as \x fail the decode.
  const Case cases[] = {
      {R"({})", state(false, std::nullopt, {})},
      {R"({"hold":true})", state(true, std::nullopt, {})},
      {R"({"hold":false,"why":["a"]})", state(false, std::nullopt, {"a"})},
      {R"({"hold":null})", state(false, std::nullopt, {})},
      {R"({"hold":"true"})", std::nullopt},
      {R"({"hold":1})", std::nullopt},
      {R"({"hold":[true]})", std::nullopt},
      {R"({"hold":true,"trust":{"upper":0.5,"lower":0.9},"why":["mouth","eyes"]})",
       state(true, Trust{0.5, 0.9}, {"mouth", "eyes"})},
      {R"({"trust":{"upper":1,"lower":0}})", state(false, Trust{1, 0}, {})},
      {R"({"hold":true,"trust":{"upper":0.5},"why":["x"]})", state(true, std::nullopt, {"x"})},
      {R"({"trust":{"upper":"0.5","lower":0.2}})", state(false, std::nullopt, {})},
      {R"({"trust":[0.5,0.2]})", state(false, std::nullopt, {})},
      {R"({"trust":null})", state(false, std::nullopt, {})},
      {R"({"trust":{"upper":0.5,"lower":0.2,"extra":true}})", state(false, Trust{0.5, 0.2}, {})},
      {R"({"why":"single reason"})", state(false, std::nullopt, {})},
      {R"({"why":["a",1]})", state(false, std::nullopt, {})},
      {R"({"why":["a",null]})", state(false, std::nullopt, {})},
      {R"({"why":null,"hold":true})", state(true, std::nullopt, {})},
      {R"({"why":[]})", state(false, std::nullopt, {})},
      {R"({"why":["глаза закрыты"]})", state(false, std::nullopt, {"глаза закрыты"})},
      {R"({"unknown":{"deep":[1,2,3]},"hold":true})", state(true, std::nullopt, {})},
      {R"([{"hold":true}])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("hold")", std::nullopt},
      {R"({"hold":true)", std::nullopt},
      {R"({"hold":true} trailing)", std::nullopt},
      {R"({"why":["\xff"]})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.json), c.expected) << c.json;
  }
  // A null pointer with zero length gives no state.
  EXPECT_EQ(decodeDemoGuardState(nullptr, 0), std::nullopt);
}

TEST(GuardStateTest, InvalidUtf8InAStringFailsTheDecoding) {
  // 0xC3 must be followed by a continuation byte, and 0x28 is not one.
  const std::string json = std::string(R"({"why":[")") + "\xC3\x28" + R"("]})";
  EXPECT_EQ(decode(json), std::nullopt);
}

TEST(GuardStateTest, OversizedOrDeeplyNestedBlocksAreRefusedBeforeParsing) {
  // The largest block the frame message can announce still decodes.
  const std::string prefix = R"({"hold":true,"why":[")";
  const std::string suffix = R"("]})";
  std::string largest =
      prefix + std::string(kMaxGuardStateJsonSize - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(largest.size(), kMaxGuardStateJsonSize);
  auto decoded = decode(largest);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->hold);
  std::string tooLarge = prefix + std::string(kMaxGuardStateJsonSize, 'x') + suffix;
  EXPECT_EQ(decode(tooLarge), std::nullopt);

  auto nested = [](int depth) {
    return R"({"hold":true,"x":)" + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "}";
  };
  // The outer object counts as one level, so `kMaxGuardStateJsonDepth` − 1 arrays just fit and one
  // more array fails.
  EXPECT_TRUE(decode(nested(kMaxGuardStateJsonDepth - 1)));  // plus the outer object
  EXPECT_EQ(decode(nested(kMaxGuardStateJsonDepth)), std::nullopt);
  // 50000 levels are refused by the pre-parse depth count, so the parser never recurses that deep.
  EXPECT_EQ(decode(nested(50000)), std::nullopt);
  // Brackets inside strings are text, not nesting.
  const std::string bracketsInText =
      R"({"hold":true,"why":[")" + std::string(100, '[') + R"(\"{"]})";
  decoded = decode(bracketsInText);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->why, std::vector<std::string>{std::string(100, '[') + "\"{"});
}

TEST(GuardStateTest, LabelNamesWeakFacePartsAndReasons) {
  using Trust = DemoGuardState::Trust;
  struct Case {
    DemoGuardState state;
    const char* expected;
  };
  // "глаза" is added when upper is below 0.8 and "рот" when lower is below 0.8, with 0.8 itself
  // passing. Reasons are joined with ", ", and with no reasons "возврат" is used. A hold of false
  // gives the same text as a hold with nothing weak. An empty reason string still replaces
  // "возврат".
  const Case cases[] = {
      {state(false, std::nullopt, {}), "HOLD · возврат"},
      {state(true, std::nullopt, {}), "HOLD · возврат"},
      {state(true, Trust{0.5, 0.9}, {"blink"}), "HOLD глаза · blink"},
      {state(true, Trust{0.9, 0.5}, {}), "HOLD рот · возврат"},
      {state(true, Trust{0.1, 0.2}, {"a", "b", "c"}), "HOLD глаза+рот · a, b, c"},
      {state(true, Trust{0.8, 0.8}, {}), "HOLD · возврат"},
      {state(true, Trust{0.79, 0.8}, {}), "HOLD глаза · возврат"},
      {state(true, Trust{0.8, 0.79}, {}), "HOLD рот · возврат"},
      {state(true, Trust{1, 1}, {""}), "HOLD · "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guardLabel(c.state), c.expected);
  }
}

TEST(GuardStateTest, BadgeGeometryRoundsUpTextAndScalesToPixels) {
  struct Case {
    double width, height, scale;
    GuardBadgeGeometry expected;
  };
  const Case cases[] = {
      {40.3, 13.1, 2, {2, 49, 18, 98, 36}},     {40.3, 13.1, 0.5, {1, 49, 18, 49, 18}},
      {40.3, 13.1, 1, {1, 49, 18, 49, 18}},     {40, 13, 1, {1, 48, 17, 48, 17}},
      {40.3, 13.1, 1.5, {1.5, 49, 18, 73, 27}}, {0, 0, 1, {1, 8, 4, 8, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guardBadgeGeometry(c.width, c.height, c.scale), c.expected)
        << c.width << "x" << c.height << " @" << c.scale;
  }
  // A NaN scale falls back to 1. A scale that makes the picture too large gives a pixel width of
  // 0.
  EXPECT_EQ(guardBadgeGeometry(10, 10, NAN).scale, 1);
  EXPECT_EQ(guardBadgeGeometry(10, 10, 1e9).pixelWidth, 0);  // no picture that large
}

TEST(GuardStateTest, RenderedBadgeIsTheTextOnAmber) {
  const std::string label = guardLabel(state(true, DemoGuardState::Trust{0.5, 0.5}, {}));
  const TextMetrics metrics = measureText(label, guardLabelTextStyle());
  for (double scale : {1.0, 2.0}) {
    auto badge = renderGuardLabel(label, scale);
    ASSERT_TRUE(badge) << scale;
    const GuardBadgeGeometry geometry =
        guardBadgeGeometry(metrics.advanceWidth, metrics.lineHeight, scale);
    EXPECT_EQ(badge->pointWidth, geometry.pointWidth);
    EXPECT_EQ(badge->pointHeight, geometry.pointHeight);
    ASSERT_EQ(badge->pixels->width(), geometry.pixelWidth);
    ASSERT_EQ(badge->pixels->height(), geometry.pixelHeight);
    // The corners are amber: B 0, G 204, R 255, A 255.
    const PixelBuffer& pixels = *badge->pixels;
    for (const auto& [x, y] :
         {std::pair{0, 0}, std::pair{pixels.width() - 1, 0}, std::pair{0, pixels.height() - 1}}) {
      const uint8_t* pixel = pixels.row(y) + x * 4;
      EXPECT_EQ(pixel[0], 0);
      EXPECT_EQ(pixel[1], 204);
      EXPECT_EQ(pixel[2], 255);
      EXPECT_EQ(pixel[3], 255);
    }
    // Dark text pixels lie inside the 4-point left margin and the 2-point vertical margins.
    int darkest = 255;
    int leftmostDark = pixels.width();
    for (int y = 0; y < pixels.height(); ++y) {
      for (int x = 0; x < pixels.width(); ++x) {
        const int red = pixels.row(y)[x * 4 + 2];
        darkest = std::min(darkest, red);
        if (red < 128) {
          leftmostDark = std::min(leftmostDark, x);
        }
      }
    }
    EXPECT_LT(darkest, 60);
    // The text must start after the 4-point left margin and by 7 points, both scaled.
    EXPECT_GE(leftmostDark, static_cast<int>(4 * scale));
    EXPECT_LE(leftmostDark, static_cast<int>(7 * scale));
  }
  EXPECT_EQ(guardOverlayColor(), (TextColor{1, 0.8, 0, 1}));
}

TEST(GuardStateTest, BadgeTooLargeForAPictureIsNone) {
  // 4000 wide glyphs at scale 2 give no picture rather than a huge one.
  EXPECT_FALSE(renderGuardLabel(std::string(4000, 'W'), 2));
}

TEST(GuardStateTest, AttachingStoresAndRemovesTheState) {
  auto buffer = PixelBuffer::create(8, 8);
  EXPECT_EQ(attachedGuardState(*buffer), std::nullopt);
  const DemoGuardState held = state(true, DemoGuardState::Trust{0.3, 0.9}, {"r"});
  attachGuardState(held, *buffer);
  EXPECT_EQ(attachedGuardState(*buffer), held);
  attachGuardState(std::nullopt, *buffer);
  EXPECT_EQ(attachedGuardState(*buffer), std::nullopt);
  // Attaching no state clears the buffer's pointer instead of storing an empty state.
  EXPECT_EQ(buffer->guardState, nullptr);
}

}  // namespace
}  // namespace vorlane
