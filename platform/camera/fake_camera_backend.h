#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera/camera_backend.h"

namespace vorlane {

// A scripted camera backend for tests: devices that come and go, an access answer that the test
// gives when it likes, streams that fail to open or fail later, and frames pushed by the test.
// Device events and frames are delivered on the calling (test) thread, as a real backend would on
// its own thread. Thread-safe.
class FakeCameraBackend final : public CameraBackend,
                                public std::enable_shared_from_this<FakeCameraBackend> {
 public:
  static std::shared_ptr<FakeCameraBackend> create();

  // --- scripting ---
  // Replaces the list without events (the state before the test starts).
  void setDevices(std::vector<CameraDevice> devices);
  // Adds a device at the end and tells the observers.
  void plug(const CameraDevice& device);
  // Removes the device and tells the observers; its open streams fail as a real one's would.
  void unplug(const std::string& uniqueID);
  void setAccessStatus(int status);
  // requestAccess() keeps the answer until answerAccess() (default), or answers at once.
  void setAnswersAccessAtOnce(std::optional<bool> granted);
  // Answers every pending access request; returns how many there were.
  size_t answerAccess(bool granted);
  // The next openStream() for that camera (any camera when empty) fails with the text.
  void failNextOpen(std::string message, std::string uniqueID = {});

  // Pushes a frame into the running stream (as the camera's thread would). Returns whether a
  // running stream took it; a stream whose wantsFrame() says no drops it and returns false.
  bool deliverFrame(std::shared_ptr<PixelBuffer> frame);
  // Makes the running stream fail with the message.
  void failStream(const std::string& message);

  // --- observation ---
  struct OpenRecord {
    std::string uniqueID;
    CameraStreamRequest request;
  };
  std::vector<OpenRecord> opens() const;
  size_t openCount() const;
  // The camera of the stream that currently runs (started and not stopped or destroyed).
  std::optional<std::string> runningCamera() const;
  // The camera of the newest stream that still exists (running or not).
  std::optional<std::string> openCamera() const;
  size_t accessRequestCount() const;
  size_t observerCount() const;

  // --- CameraBackend ---
  std::vector<CameraDevice> devices() override;
  int accessStatus() override;
  void requestAccess(std::function<void(bool granted)> answer) override;
  uint64_t addDeviceObserver(DeviceObserver observer) override;
  void removeDeviceObserver(uint64_t token) override;
  Result<std::unique_ptr<CameraStream>, std::string> openStream(
      const std::string& uniqueID, const CameraStreamRequest& request,
      CameraStreamCallbacks callbacks) override;

  struct StreamState;

 private:
  FakeCameraBackend() = default;
  void notify(const CameraDevice& device, DeviceEvent event);
  std::shared_ptr<StreamState> runningStream() const;

  mutable std::mutex mutex_;
  std::vector<CameraDevice> devices_;
  int accessStatus_ = camera_access::authorized;
  std::optional<bool> answerAtOnce_;
  std::vector<std::function<void(bool)>> pendingAnswers_;
  size_t accessRequests_ = 0;
  std::map<uint64_t, DeviceObserver> observers_;
  uint64_t nextToken_ = 1;
  std::vector<std::pair<std::string, std::string>> openFailures_;  // (uniqueID or "", message)
  std::vector<OpenRecord> opens_;
  std::vector<std::weak_ptr<StreamState>> streams_;
};

}  // namespace vorlane
