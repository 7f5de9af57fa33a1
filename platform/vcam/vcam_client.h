#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/pixel_buffer.h"
#include "platform/vcam/vcam_types.h"

// The application's side of the virtual camera: find devices, read their model UID and streams,
// and write frames into a device's sink stream.
//
// Lookups are synchronous and run on the caller's thread; they read a snapshot of what the media
// server announced, so they never wait for it. A SinkQueue belongs to one queue/thread at a time.
namespace vorlane::vcam {

// A device or stream identifier. Identifiers are never reused while the media server runs, so a
// device that goes away and comes back (a restarted extension) has a new one. 0 is never valid.
using ObjectId = uint64_t;

struct DeviceSummary {
  ObjectId id = 0;
  // The device's name; none when the device announced none.
  std::optional<std::string> name;
  bool operator==(const DeviceSummary&) const = default;
};

// The writer's end of one device's sink stream.
class SinkQueue {
 public:
  virtual ~SinkQueue() = default;

  // Starts streaming into the sink and waits (bounded) until frames can flow: the sink accepted
  // the link and the BGRA 1920 x 1080 format. A failure leaves the queue stopped.
  virtual Status<VcamError> start() = 0;
  // Stops streaming; harmless when not started or already stopped.
  virtual void stop() = 0;
  // Frames the queue can hold; known once started.
  virtual size_t capacity() const = 0;
  // True when a frame can be enqueued now: the extension has taken everything enqueued before.
  virtual bool isEmpty() = 0;
  // Enqueues one BGRA 1920 x 1080 frame with its presentation time (host clock, nanoseconds);
  // the frame lasts one frame interval of the stream's 30 frames a second. A queue that is not
  // empty refuses with `queueFull`; the frame's pixels are copied before this returns.
  virtual Status<VcamError> enqueue(const PixelBuffer& frame, uint64_t presentationNs) = 0;
};

class VcamClient {
 public:
  virtual ~VcamClient() = default;

  // Every video device the media server knows: virtual-camera devices first, then the other video
  // nodes, each group ordered by identifier.
  virtual std::vector<DeviceSummary> devices() = 0;
  // The device's model UID; none when the device is unknown or announced none.
  virtual std::optional<std::string> modelUID(ObjectId device) = 0;
  // The device's streams in its own order (source first for the virtual camera); none when the
  // device is unknown.
  virtual std::optional<std::vector<ObjectId>> streams(ObjectId device) = 0;
  // A queue into the given sink stream of the device, not yet started.
  virtual Result<std::shared_ptr<SinkQueue>, VcamError> openSinkQueue(ObjectId device,
                                                                      ObjectId stream) = 0;
};

}  // namespace vorlane::vcam
