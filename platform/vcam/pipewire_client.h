#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/vcam/vcam_client.h"

// The application's side of the virtual camera on PipeWire. Devices are the video nodes the daemon
// announces (see node_directory.h); a sink queue is an output stream that WirePlumber links to the
// sink node (target.object = the sink's serial) and that drives its graph, so each enqueued frame
// goes out at once. Reached from several threads (the sink writer's queue, the installer's probe):
// a mutex guards the connection, which is made on first use and remade after the daemon restarts.
namespace vorlane::vcam {

class PipeWireVcamClient final : public VcamClient {
 public:
  explicit PipeWireVcamClient(std::string clientName = "vorlane");
  ~PipeWireVcamClient() override;

  std::vector<DeviceSummary> devices() override;
  std::optional<std::string> modelUID(ObjectId device) override;
  std::optional<std::vector<ObjectId>> streams(ObjectId device) override;
  Result<std::shared_ptr<SinkQueue>, VcamError> openSinkQueue(ObjectId device,
                                                              ObjectId stream) override;

 private:
  struct Session;
  // The current session, connecting (again) when there is none or the daemon went away; null
  // when no daemon answers.
  std::shared_ptr<Session> session();

  std::string clientName_;
  std::mutex mutex_;
  std::shared_ptr<Session> session_;
};

}  // namespace vorlane::vcam
