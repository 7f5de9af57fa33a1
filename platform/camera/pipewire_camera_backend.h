#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/camera/camera_backend.h"
#include "platform/camera/camera_mode.h"

namespace vorlane {

// Cameras as PipeWire shows them: every node of media class "Video/Source" except the
// application's own virtual camera. A device's unique ID is its node name, which stays the same
// across restarts (node ids do not).
//
// The backend runs one PipeWire loop thread of its own; device observers and stream callbacks run
// there. It connects on first use and, after the PipeWire server went away, again on the next
// call. Access counts as granted when PipeWire lets this process connect; a refusal for lack of
// permission counts as denied. When no PipeWire server runs at all, access counts as granted and
// there are simply no cameras.
class PipeWireCameraBackend final : public CameraBackend {
 public:
  // The process-wide instance (never destroyed).
  static std::shared_ptr<PipeWireCameraBackend> shared();
  // An instance of its own (tests).
  static std::shared_ptr<PipeWireCameraBackend> create();

  ~PipeWireCameraBackend() override;

  std::vector<CameraDevice> devices() override;
  int accessStatus() override;
  void requestAccess(std::function<void(bool granted)> answer) override;
  uint64_t addDeviceObserver(DeviceObserver observer) override;
  void removeDeviceObserver(uint64_t token) override;
  Result<std::unique_ptr<CameraStream>, std::string> openStream(
      const std::string& uniqueID, const CameraStreamRequest& request,
      CameraStreamCallbacks callbacks) override;

  // The modes the camera's output port offers (empty when it cannot be asked).
  std::vector<CameraMode> modes(const std::string& uniqueID);

  struct Impl;

 private:
  PipeWireCameraBackend();
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane
