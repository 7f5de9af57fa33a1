/*
 * Tests chooseCameraMode against a table of cases. Each case gives the offered modes, a request of
 * width, height and rate, and the expected choice, or none. Most modes offer a single size. One
 * mode accepts any size from 160×120 to 1280×960 at any rate between its two bounds. Together the
 * rows fix the order of preference: a rate that meets the request comes before size, then the
 * exact size, then the smallest size that covers the request, then the format that is cheapest to
 * convert.
 */
#include "platform/camera/camera_mode.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

// Builds a mode that offers exactly one size by giving min and max the same value; the rates
// vector is moved in.
CameraMode fixed(CameraPixelFormat format, int width, int height, std::vector<FrameRate> rates) {
  CameraMode mode;
  mode.format = format;
  mode.minWidth = mode.maxWidth = width;
  mode.minHeight = mode.maxHeight = height;
  mode.rates = std::move(rates);
  return mode;
}

// A whole-number rate as numerator over denominator 1, so fps(30) is {30, 1} and compares equal to
// a listed FrameRate{30, 1}.
constexpr FrameRate fps(int n) {
  return FrameRate{n, 1};
}

// One table row; name is streamed into the failure message so that a failing row can be told
// apart.
struct ModeCase {
  const char* name;
  std::vector<CameraMode> modes;
  CameraStreamRequest request;
  std::optional<CameraModeChoice> expected;
};

TEST(CameraModeTest, ChoosesTheModeNearestToTheRequest) {
  using F = CameraPixelFormat;
  CameraMode range;
  range.format = F::bgrx;
  range.minWidth = 160;
  range.minHeight = 120;
  range.maxWidth = 1280;
  range.maxHeight = 960;
  range.rates = {fps(1), fps(60)};
  // With rateIsRange set, the two entries are read as the bounds 1 and 60, so a wanted 30 inside
  // them is returned as asked rather than snapped to a listed rate.
  range.rateIsRange = true;

  // Worked rows: with 15, 60 and 50 listed and 30 wanted, the rates above 30 are 50 and 60 and the
  // nearer is 50; a 1920×1080 request on the range mode is cut to each maximum separately,
  // 1280×960, not scaled to keep its shape.
  const std::vector<ModeCase> cases = {
      {"exact size at 30 fps wins over larger and smaller",
       {fixed(F::yuy2, 640, 480, {fps(30)}), fixed(F::yuy2, 1280, 720, {fps(30), fps(15)}),
        fixed(F::yuy2, 1920, 1080, {fps(30)})},
       {1280, 720, 30},
       CameraModeChoice{F::yuy2, 1280, 720, fps(30)}},
      {"a 1080 request on a 720 camera takes 720, never a forced 1080",
       {fixed(F::mjpeg, 640, 480, {fps(30)}), fixed(F::mjpeg, 1280, 720, {fps(30)})},
       {1920, 1080, 30},
       CameraModeChoice{F::mjpeg, 1280, 720, fps(30)}},
      {"without the exact size, the smallest covering size",
       {fixed(F::yuy2, 2560, 1440, {fps(30)}), fixed(F::yuy2, 1920, 1080, {fps(30)}),
        fixed(F::yuy2, 640, 480, {fps(30)})},
       {1280, 720, 30},
       CameraModeChoice{F::yuy2, 1920, 1080, fps(30)}},
      {"the rate comes before the size: 720p30 beats 1080p5",
       {fixed(F::yuy2, 1920, 1080, {fps(5)}), fixed(F::mjpeg, 1280, 720, {fps(30)})},
       {1920, 1080, 30},
       CameraModeChoice{F::mjpeg, 1280, 720, fps(30)}},
      {"same size and rate: the format cheapest to convert",
       {fixed(F::mjpeg, 1280, 720, {fps(30)}), fixed(F::yuy2, 1280, 720, {fps(30)}),
        fixed(F::nv12, 1280, 720, {fps(30)})},
       {1280, 720, 30},
       CameraModeChoice{F::nv12, 1280, 720, fps(30)}},
      {"29.97 counts as 30 and is asked for as offered",
       {fixed(F::yuy2, 1280, 720, {FrameRate{30000, 1001}})},
       {1280, 720, 30},
       CameraModeChoice{F::yuy2, 1280, 720, FrameRate{30000, 1001}}},
      {"among listed rates the nearest one above the wanted rate",
       {fixed(F::yuy2, 1280, 720, {fps(15), fps(60), fps(50)})},
       {1280, 720, 30},
       CameraModeChoice{F::yuy2, 1280, 720, fps(50)}},
      {"only slower rates: the fastest of them",
       {fixed(F::yuy2, 1280, 720, {fps(10), fps(15), fps(5)})},
       {1280, 720, 30},
       CameraModeChoice{F::yuy2, 1280, 720, fps(15)}},
      {"a size range gives the wanted size clamped into it, at the wanted rate",
       {range},
       {1920, 1080, 30},
       CameraModeChoice{F::bgrx, 1280, 960, fps(30)}},
      {"a size range that holds the request gives it exactly",
       {range},
       {640, 360, 30},
       CameraModeChoice{F::bgrx, 640, 360, fps(30)}},
      {"broken modes are skipped",
       {fixed(F::yuy2, 0, 0, {fps(30)})},
       {1280, 720, 30},
       std::nullopt},
      {"no modes", {}, {1280, 720, 30}, std::nullopt},
  };
  // The expected value is optional, so a case that expects no choice passes only if
  // chooseCameraMode returns no value.
  for (const auto& c : cases) {
    EXPECT_EQ(chooseCameraMode(c.modes, c.request), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlane
