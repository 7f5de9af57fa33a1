#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/vcam/pixel_conversion.h"

struct spa_pod;
struct spa_pod_builder;

// SPA parameter objects of the virtual camera's streams.
namespace vorlane::vcam::detail {

struct NegotiatedFormat {
  PixelFormat format = PixelFormat::bgra;
  int width = 0;
  int height = 0;
  int framerateNum = 0;
  int framerateDenom = 1;
};

// One EnumFormat object per format: that format at 1920 x 1080 and 30 frames a second.
std::vector<const spa_pod*> buildFormatOffers(spa_pod_builder& builder,
                                              std::span<const PixelFormat> formats);

// The raw video format of a Format parameter, when it is one of ours.
std::optional<NegotiatedFormat> parseFormat(const spa_pod* param);

// The buffer and metadata requests that follow a negotiated format: between `minBuffers` and
// `maxBuffers` buffers of one memory block each, sized for the format, plus a header for the
// presentation time.
std::vector<const spa_pod*> buildBufferParams(spa_pod_builder& builder,
                                              const NegotiatedFormat& format, int minBuffers,
                                              int preferredBuffers, int maxBuffers);

}  // namespace vorlane::vcam::detail
