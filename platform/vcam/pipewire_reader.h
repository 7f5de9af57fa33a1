#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/vcam/vcam_client.h"

// A plain reader of a video source node, as any camera app would read it: BGRA 1920 x 1080 frames
// from the node with the given serial. For developer tools and tests (the viewer, the integration
// tests' timing checks); the application itself never reads the camera it writes.
namespace vorlane::vcam {

class PipeWireFrameReader {
 public:
  // Called on the reader's own loop thread for each frame, with the frame's presentation time
  // (0 when it carries none); the pixels are valid only during the call.
  using FrameHandler = std::function<void(const FrameView& frame, uint64_t presentationNs)>;

  static Result<std::unique_ptr<PipeWireFrameReader>, VcamError> open(ObjectId sourceSerial,
                                                                      FrameHandler onFrame);
  ~PipeWireFrameReader();

  struct Impl;

 private:
  explicit PipeWireFrameReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::vcam
