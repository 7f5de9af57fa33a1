#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/pixel_buffer.h"

// The machine's cameras: discovery, plug and unplug events, access, and streams of frames.
// Application code talks to this interface only; PipeWireCameraBackend is the real one and
// FakeCameraBackend stands in for tests.
namespace vorlane {

struct CameraDevice {
  // Survives restarts of the machine and of the media server (PipeWire's node name).
  std::string uniqueID;
  // What people see (the node description, else its nick, else its name).
  std::string displayName;
  // May be empty when the device does not say.
  std::string manufacturer;
  std::string model;

  bool operator==(const CameraDevice&) const = default;
};

// The application's own virtual camera, which must never be offered as a camera: its name,
// description or manufacturer is exactly "Vorlane" (case-sensitive).
inline constexpr std::string_view kVirtualCameraName = "Vorlane";
bool isVorlaneVirtualCamera(const CameraDevice& device);

// Camera access as the system reports it. Values other than these four can come from a newer
// system and are passed through as they are.
namespace camera_access {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
}  // namespace camera_access

enum class DeviceEvent { connected, disconnected };

// What a consumer would like; the backend picks the camera mode nearest to it.
struct CameraStreamRequest {
  int width = 1280;
  int height = 720;
  int framesPerSecond = 30;
  bool operator==(const CameraStreamRequest&) const = default;
};

// Callbacks of one stream. They run on the backend's own thread, one at a time, and must not
// block: hop to the owner's queue.
struct CameraStreamCallbacks {
  // Asked before a frame is converted; returning false drops the frame unconverted (the consumer
  // is still busy with an earlier one). Absent means every frame is wanted.
  std::function<bool()> wantsFrame;
  // A BGRA frame that owns its memory, with presentationNs set (CLOCK_MONOTONIC nanoseconds).
  std::function<void(std::shared_ptr<PixelBuffer> frame)> onFrame;
  // The stream stopped for a reason of its own (camera gone, negotiation failed, server gone).
  // May also run inside start(), on the caller's thread, when the stream cannot be started.
  std::function<void(std::string message)> onError;
};

// One consumer stream of one camera. Frames flow between start() and stop(). Destroying it stops
// it; after stop() returns no callback runs any more.
class CameraStream {
 public:
  virtual ~CameraStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

class CameraBackend {
 public:
  using DeviceObserver = std::function<void(const CameraDevice& device, DeviceEvent event)>;

  virtual ~CameraBackend() = default;

  // The video sources present now, in the backend's order. Callable from any thread.
  virtual std::vector<CameraDevice> devices() = 0;

  // One of camera_access (or an unknown value). Callable from any thread.
  virtual int accessStatus() = 0;

  // Asks for access; the answer comes once, on any thread (possibly before this returns).
  virtual void requestAccess(std::function<void(bool granted)> answer) = 0;

  // Registers a callback for cameras appearing and disappearing; it runs on the backend's thread.
  // Returns a token for removeDeviceObserver.
  virtual uint64_t addDeviceObserver(DeviceObserver observer) = 0;
  virtual void removeDeviceObserver(uint64_t token) = 0;

  // Prepares a stream of the camera with that unique ID; frames flow after start(). Fails with a
  // description when the camera is unknown or the stream cannot be made.
  virtual Result<std::unique_ptr<CameraStream>, std::string> openStream(
      const std::string& uniqueID, const CameraStreamRequest& request,
      CameraStreamCallbacks callbacks) = 0;
};

}  // namespace vorlane
