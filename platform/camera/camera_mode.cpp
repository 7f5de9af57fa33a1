/*
 * Turns the modes a camera offers into one concrete format, size and rate to request.
 * chooseCameraMode skips malformed modes, lets chooseRate pick a rate within each, and ranks the
 * candidates by a tuple compared element by element, with formatCost as the last tie-breaker. name
 * gives a short label for a format.
 */
#include "platform/camera/camera_mode.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace vorlane {

std::string_view name(CameraPixelFormat format) {
  switch (format) {
    case CameraPixelFormat::bgrx:
      return "BGRx";
    case CameraPixelFormat::bgra:
      return "BGRA";
    case CameraPixelFormat::i420:
      return "I420";
    case CameraPixelFormat::nv12:
      return "NV12";
    case CameraPixelFormat::yuy2:
      return "YUY2";
    case CameraPixelFormat::mjpeg:
      return "MJPG";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

namespace {

// Conversion cost to BGRA, cheapest first.
int formatCost(CameraPixelFormat format) {
  // The numbers are relative only; equal costs leave the earlier mode in place, because the caller
  // replaces its best only on a strictly lower rank.
  switch (format) {
    case CameraPixelFormat::bgrx:
    case CameraPixelFormat::bgra:
      return 0;
    case CameraPixelFormat::i420:
      return 1;
    case CameraPixelFormat::nv12:
      return 2;
    case CameraPixelFormat::yuy2:
      return 3;
    case CameraPixelFormat::mjpeg:
      return 4;
  }
  return 5;
}

bool usable(const FrameRate& rate) {
  return rate.numerator > 0 && rate.denominator > 0;
}

std::optional<FrameRate> chooseRate(const CameraMode& mode, int wanted) {
  const FrameRate wantedRate{wanted, 1};
  if (mode.rates.empty()) {
    // The camera does not say; ask for what we want and let negotiation settle it.
    return wantedRate;
  }
  if (mode.rateIsRange) {
    // A range needs both ends usable; otherwise the caller skips the whole mode.
    if (mode.rates.size() < 2 || !usable(mode.rates[0]) || !usable(mode.rates[1])) {
      return std::nullopt;
    }
    const FrameRate low = mode.rates[0];
    const FrameRate high = mode.rates[1];
    // Clamps the wanted rate into the range: wanting 30 from 5..15 gives 15, from 60..120 gives
    // 60.
    if (wantedRate.fps() < low.fps()) {
      return low;
    }
    if (wantedRate.fps() > high.fps()) {
      return high;
    }
    return wantedRate;
  }
  // From a list, the slowest rate at or above the wanted one wins, and only without one the
  // fastest below it. Wanting 30 from {15, 25, 60} gives 60; from {15, 25} gives 25.
  std::optional<FrameRate> above;
  std::optional<FrameRate> below;
  for (const FrameRate& rate : mode.rates) {
    if (!usable(rate)) {
      continue;
    }
    if (rate.fps() >= wantedRate.fps()) {
      if (!above || rate.fps() < above->fps()) {
        above = rate;
      }
    } else if (!below || rate.fps() > below->fps()) {
      below = rate;
    }
  }
  return above ? above : below;
}

}  // namespace

std::optional<CameraModeChoice> chooseCameraMode(const std::vector<CameraMode>& modes,
                                                 const CameraStreamRequest& request) {
  // A request of zero or fewer frames per second counts as 1.
  const int wantedRate = std::max(request.framesPerSecond, 1);
  // Lower is better in every position.
  using Rank = std::tuple<double, int, int64_t, int>;
  std::optional<CameraModeChoice> best;
  Rank bestRank{};
  for (const CameraMode& mode : modes) {
    if (mode.minWidth <= 0 || mode.minHeight <= 0 || mode.maxWidth < mode.minWidth ||
        mode.maxHeight < mode.minHeight) {
      continue;
    }
    const std::optional<FrameRate> rate = chooseRate(mode, wantedRate);
    if (!rate) {
      continue;
    }
    // 29.97 counts as 30.
    const double reached = rate->fps() >= wantedRate * 0.97 ? wantedRate : rate->fps();

    // Clamping means a fixed-size mode yields its own size. With 1280x720 wanted, a fixed
    // 1920x1080 mode lands in class 1 keyed by its area, and a fixed 640x480 one lands in class 2
    // keyed by minus its area, so the larger falls-short size ranks first.
    const int width = std::clamp(request.width, mode.minWidth, mode.maxWidth);
    const int height = std::clamp(request.height, mode.minHeight, mode.maxHeight);
    const int64_t area = int64_t{width} * height;
    int sizeClass;
    int64_t sizeKey;
    if (width == request.width && height == request.height) {
      sizeClass = 0;
      sizeKey = 0;
    } else if (width >= request.width && height >= request.height) {
      sizeClass = 1;
      sizeKey = area;
    } else {
      sizeClass = 2;
      sizeKey = -area;
    }
    // The rate is negated so a higher reached rate sorts first. Because reached is capped at the
    // wanted rate, modes offering 30 and 60 for a wanted 30 tie, and size decides.
    const Rank rank{-reached, sizeClass, sizeKey, formatCost(mode.format)};
    // The strict comparison keeps the earliest mode among equal ranks.
    if (!best || rank < bestRank) {
      best = CameraModeChoice{mode.format, width, height, *rate};
      bestRank = rank;
    }
  }
  return best;
}

}  // namespace vorlane
