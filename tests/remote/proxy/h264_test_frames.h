#pragma once

#include <cstdint>
#include <vector>

#include "app/capture/h264/h264_encoder.h"
#include "platform/base/fatal.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane::testing {

// A BGRA picture with a gradient and a bright square that moves with `index`.
inline std::shared_ptr<PixelBuffer> makeTestPicture(int width, int height, int index) {
  auto picture = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture->row(y);
    for (int x = 0; x < width; ++x) {
      const bool square =
          x >= (index * 4) % width && x < (index * 4) % width + 16 && y >= 8 && y < 24;
      row[4 * x + 0] = square ? 250 : static_cast<uint8_t>(x * 255 / width);
      row[4 * x + 1] = square ? 250 : static_cast<uint8_t>(y * 255 / height);
      row[4 * x + 2] = square ? 250 : 90;
      row[4 * x + 3] = 255;
    }
  }
  return picture;
}

// `count` access units of a real H.264 stream: the first a key frame with its parameter sets.
inline std::vector<H264EncodedFrame> encodeTestFrames(int width, int height, int count,
                                                      int bitrateKbps = 1500) {
  std::vector<H264EncodedFrame> frames;
  auto encoder = H264FrameEncoder::create(
      width, height, bitrateKbps,
      [&frames](const H264EncodedFrame& frame) { frames.push_back(frame); });
  VORLANE_CHECK(encoder != nullptr, "the test encoder must start");
  for (int i = 0; i < count; ++i) {
    VORLANE_CHECK(encoder->encode(*makeTestPicture(width, height, i), std::nullopt),
                  "the test encoder must take the picture");
  }
  encoder->invalidate();
  return frames;
}

}  // namespace vorlane::testing
