#pragma once

#include <memory>

#include "platform/vcam/vcam_host.h"

// The camera extension's side of the virtual camera on PipeWire: two stream nodes that carry the
// device's properties (node_directory.h). The source is a "Video/Source" output that drives its
// graph, so each frame sent goes out at once to every app reading it; the sink is a "Video/Sink"
// input that writers target. A writer is a link into the sink node; its arrival and departure are
// read from the registry. Events hop to the executor given to publish(); the other calls may come
// from any one thread at a time.
namespace vorlane::vcam {

class PipeWireVcamHost final : public VcamHost {
 public:
  PipeWireVcamHost();
  ~PipeWireVcamHost() override;

  Status<VcamError> publish(const DeviceDescription& description,
                            std::weak_ptr<VcamHostDelegate> delegate,
                            std::shared_ptr<Executor> executor) override;
  Status<VcamError> sendOnSource(const FrameView& frame, uint64_t hostTimeNs) override;
  SinkTake takeFromSink() override;
  void returnToSink(std::shared_ptr<TakenFrame> frame) override;
  void refuseSinkWriter(WriterId writer) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane::vcam
