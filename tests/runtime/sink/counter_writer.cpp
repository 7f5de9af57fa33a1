// A stand-alone writer for the end-to-end test: the real sink writer feeding numbered frames into
// the "Vorlane" camera at 30 frames a second until it is killed. Prints "connected" once the
// writer has started the sink stream.

#include <cstdio>
#include <thread>

#include "app/core/logging/log_center.h"
#include "app/runtime/sink/virtual_camera_sink_client.h"
#include "platform/vcam/pipewire_client.h"
#include "tests/runtime/sink/counter_frames.h"

namespace {

class ConnectedAnnouncer final : public vorlane::LogSink {
 public:
  void receive(const vorlane::LogEntry& entry) override {
    if (entry.message == "connected to virtual camera sink") {
      std::printf("connected\n");
      std::fflush(stdout);
    }
  }
};

}  // namespace

int main() {
  using namespace vorlane;
  LogCenter::shared().setFileLoggingEnabled(false);
  LogCenter::shared().addSink(std::make_shared<ConnectedAnnouncer>());
  auto writer = VirtualCameraSinkClient::create(
      std::make_shared<vcam::PipeWireVcamClient>("vorlane-counter"));
  writer->start();
  for (uint32_t n = 1;; ++n) {
    writer->submitPixelBuffer(testing::counterFrame(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}
