/*
 * Finds and feeds a V4L2 output device. openWithCardLabel probes /dev/video0 through /dev/video63
 * and keeps the first descriptor whose card label matches and that accepts the fixed YUYV format.
 * It hands that descriptor to an output object, which then owns it. write converts each frame into
 * a buffer sized once in the constructor and reused for every frame, then writes it in a single
 * call.
 */
#include "camera-extension/v4l2_loopback.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/vcam/pixel_conversion.h"

namespace vorlane::extension {
namespace {

// Repeats the ioctl while a signal interrupts it, so an interruption is not taken as failure; any
// other error returns -1 with errno set.
int ioctlRetrying(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Configures the device for YUYV 1920 x 1080 output; false when it is not such a device.
bool configureOutput(int fd, std::string_view label) {
  v4l2_capability capability{};
  if (ioctlRetrying(fd, VIDIOC_QUERYCAP, &capability) < 0) {
    return false;
  }
  const auto* card = reinterpret_cast<const char*>(capability.card);
  // The card field is a fixed-size array that need not end in a NUL, so its length is capped at
  // the array size.
  if (std::string_view(card, strnlen(card, sizeof(capability.card))) != label) {
    return false;
  }
  // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this particular node;
  // otherwise the overall capabilities field is all there is.
  const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                            ? capability.device_caps
                            : capability.capabilities;
  if ((caps & V4L2_CAP_VIDEO_OUTPUT) == 0) {
    return false;
  }
  const vcam::FrameLayout layout =
      vcam::layoutOf(vcam::PixelFormat::yuy2, vcam::kFrameWidth, vcam::kFrameHeight);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  format.fmt.pix.width = vcam::kFrameWidth;
  format.fmt.pix.height = vcam::kFrameHeight;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  format.fmt.pix.bytesperline = static_cast<uint32_t>(layout.stride);
  format.fmt.pix.sizeimage = static_cast<uint32_t>(layout.size);
  format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
  if (ioctlRetrying(fd, VIDIOC_S_FMT, &format) < 0) {
    return false;
  }
  // VIDIOC_S_FMT may adjust the request to what the driver supports and still succeed, so the
  // returned size and pixel format are compared as well.
  return format.fmt.pix.width == static_cast<uint32_t>(vcam::kFrameWidth) &&
         format.fmt.pix.height == static_cast<uint32_t>(vcam::kFrameHeight) &&
         format.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV;
}

}  // namespace

std::unique_ptr<V4l2LoopbackOutput> V4l2LoopbackOutput::openWithCardLabel(std::string_view label) {
  // v4l2loopback numbers its devices like any other video device; 64 covers every setup.
  for (int index = 0; index < 64; ++index) {
    std::filesystem::path path = "/dev/video" + std::to_string(index);
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    if (configureOutput(fd, label)) {
      return std::make_unique<V4l2LoopbackOutput>(fd, path);
    }
    // A device that did not match is closed before the next index is tried, so no descriptor is
    // left open.
    close(fd);
  }
  return nullptr;
}

V4l2LoopbackOutput::V4l2LoopbackOutput(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)) {
  yuyv_.resize(vcam::layoutOf(vcam::PixelFormat::yuy2, vcam::kFrameWidth, vcam::kFrameHeight).size);
}

V4l2LoopbackOutput::~V4l2LoopbackOutput() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool V4l2LoopbackOutput::write(const vcam::FrameView& frame) {
  if (frame.width != vcam::kFrameWidth || frame.height != vcam::kFrameHeight ||
      !vcam::convertFrame(frame, vcam::PixelFormat::yuy2, yuyv_)) {
    return false;
  }
  ssize_t written;
  do {
    written = ::write(fd_, yuyv_.data(), yuyv_.size());
  } while (written < 0 && errno == EINTR);
  // A device that cannot take the frame now (no reader keeps up) just misses it.
  return written == static_cast<ssize_t>(yuyv_.size());
}

}  // namespace vorlane::extension
