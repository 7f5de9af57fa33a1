#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/vcam/vcam_types.h"

// The optional V4L2 output: when a v4l2loopback device whose card label is "Vorlane" exists, the
// extension writes every frame it sends on the source there too, as packed YUYV (4:2:2), so apps
// that read only V4L2 cameras see the same picture.
namespace vorlane::extension {

class V4l2LoopbackOutput {
 public:
  // The first /dev/video* device whose card label equals `label` and that accepts YUYV 1920 x 1080
  // output; none when there is no such device.
  static std::unique_ptr<V4l2LoopbackOutput> openWithCardLabel(std::string_view label);

  // Writes to an already configured descriptor, which the output then owns.
  V4l2LoopbackOutput(int fd, std::filesystem::path path);
  ~V4l2LoopbackOutput();
  V4l2LoopbackOutput(const V4l2LoopbackOutput&) = delete;
  V4l2LoopbackOutput& operator=(const V4l2LoopbackOutput&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Converts the BGRA frame and writes it as one YUYV frame. False when the frame has the wrong
  // size or the device did not take it (then the frame is simply skipped).
  bool write(const vcam::FrameView& frame);

 private:
  int fd_;
  std::filesystem::path path_;
  std::vector<uint8_t> yuyv_;
};

}  // namespace vorlane::extension
