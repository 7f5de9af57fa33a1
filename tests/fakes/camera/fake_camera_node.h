#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace vorlane::testing {

// A camera published into the running PipeWire server: a node of media class "Video/Source" that
// produces frames at a fixed rate, either a moving pattern or a still picture. It drives itself
// (its own loop thread and timer), so consumers see it as they would a real camera.
class FakeCameraNode {
 public:
  enum class Format { bgrx, yuy2, i420 };

  struct Options {
    std::string nodeName = "vorlane-test-camera";
    std::string description = "Test Camera";
    // Offered sizes, each as a mode of its own, in this order.
    std::vector<std::pair<int, int>> sizes = {{640, 480}};
    int framesPerSecond = 30;
    std::vector<Format> formats = {Format::bgrx};
    // When set, every frame shows this picture (scaled to the negotiated size).
    std::shared_ptr<const PixelBuffer> still;
  };

  // Publishes the node and waits (up to a few seconds) until the server lists it. Nothing when
  // no PipeWire server can be reached.
  static std::unique_ptr<FakeCameraNode> start(Options options);
  ~FakeCameraNode();  // removes the node

  FakeCameraNode(const FakeCameraNode&) = delete;
  FakeCameraNode& operator=(const FakeCameraNode&) = delete;

  uint64_t framesProduced() const;
  // The size a consumer negotiated (0 × 0 before).
  std::pair<int, int> negotiatedSize() const;

  // The moving pattern's colour at a pixel of frame `frame` (BGRA bytes), for checking what a
  // consumer received.
  static uint32_t patternPixel(uint64_t frame, int x, int y, int width, int height);

  struct Impl;

 private:
  explicit FakeCameraNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::testing
