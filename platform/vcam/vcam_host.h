#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/dispatch/executor.h"
#include "platform/media/pixel_buffer.h"
#include "platform/vcam/vcam_types.h"

// The camera extension's side of the virtual camera: publish the device with its source and sink
// streams, learn when video apps stream the source and when a writer streams the sink, take the
// writer's frames from the sink and send frames on the source.
namespace vorlane::vcam {

// What the published device and its two streams announce about themselves.
struct DeviceDescription {
  std::string name{kDeviceName};
  std::string deviceUUID;
  std::string sourceUUID;
  std::string sinkUUID;
  std::string modelUID{kModelUID};
  std::string manufacturer{kManufacturer};
  std::string sourceStreamName{kSourceStreamName};
  std::string sinkStreamName{kSinkStreamName};
};

// Identifies one writer linked to the sink (the writer's stream node).
using WriterId = uint64_t;

// A frame taken from the sink. Its pixels stay the writer's until the frame is returned to the
// sink (or destroyed), which frees the writer's queue for the next frame.
class TakenFrame {
 public:
  virtual ~TakenFrame() = default;
  // The writer's running number of the frame.
  virtual uint64_t sequence() const = 0;
  // Runs `reader` with the pixels while they are guaranteed to stay valid. False (and `reader`
  // not run) when the frame is gone: the writer left or the stream renegotiated meanwhile.
  virtual bool read(const std::function<void(const FrameView&)>& reader) const = 0;
};

// The result of one take from the sink.
struct SinkTake {
  enum class Outcome {
    // Nothing waits in the sink.
    empty,
    frame,
    error,
    // The sink answered, but without a usable frame and without an error (an empty buffer).
    nothing,
  };
  Outcome outcome = Outcome::empty;
  std::shared_ptr<TakenFrame> frame;
  VcamError error;

  static SinkTake empty() { return SinkTake{}; }
  static SinkTake of(std::shared_ptr<TakenFrame> frame) {
    return SinkTake{Outcome::frame, std::move(frame), {}};
  }
  static SinkTake failed(VcamError error) {
    return SinkTake{Outcome::error, nullptr, std::move(error)};
  }
  static SinkTake none() { return SinkTake{Outcome::nothing, nullptr, {}}; }
};

// Events of the published device, delivered on the executor given to publish().
class VcamHostDelegate {
 public:
  virtual ~VcamHostDelegate() = default;
  // A video app started reading the source / the last one stopped.
  virtual void sourceStarted() = 0;
  virtual void sourceStopped() = 0;
  // A writer linked to the sink / its link went away (the writer stopped, quit or crashed).
  virtual void sinkWriterArrived(WriterId writer) = 0;
  virtual void sinkWriterLeft(WriterId writer) = 0;
  // The sink started streaming from its writer / stopped.
  virtual void sinkStarted() = 0;
  virtual void sinkStopped() = 0;
  // The media server went away; the device is gone with it.
  virtual void connectionLost() = 0;
};

class VcamHost {
 public:
  virtual ~VcamHost() = default;

  // Publishes the device and both streams. Events go to `delegate` on `executor`.
  virtual Status<VcamError> publish(const DeviceDescription& description,
                                    std::weak_ptr<VcamHostDelegate> delegate,
                                    std::shared_ptr<Executor> executor) = 0;

  // Sends one BGRA 1920 x 1080 frame on the source, stamped with the host time (nanoseconds).
  // The pixels are converted into the format the reading app negotiated before this returns.
  // `queueFull` when the readers still hold every buffer of the stream.
  virtual Status<VcamError> sendOnSource(const FrameView& frame, uint64_t hostTimeNs) = 0;

  // Takes the newest frame waiting in the sink; older waiting frames go back to the writer.
  virtual SinkTake takeFromSink() = 0;
  // Hands a taken frame back to the writer: its output is scheduled.
  virtual void returnToSink(std::shared_ptr<TakenFrame> frame) = 0;

  // Unlinks a writer the device does not accept.
  virtual void refuseSinkWriter(WriterId writer) = 0;
};

}  // namespace vorlane::vcam
