// vorlane-camera: publishes the "Vorlane" virtual camera on PipeWire and passes the application's
// frames from the sink stream to the source stream, or shows the waiting picture.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "camera-extension/device_source.h"
#include "camera-extension/extension_info.h"
#include "camera-extension/extension_log.h"
#include "camera-extension/extension_startup.h"
#include "camera-extension/placeholder.h"
#include "camera-extension/v4l2_loopback.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/journal/journal.h"
#include "platform/vcam/pipewire_host.h"

namespace {

using namespace vorlane;
using namespace vorlane::extension;

[[noreturn]] void stopWith(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Threads may be running; leave without running destructors under them.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main() {
  // The signals that end the service are taken by sigwait below, so every thread blocks them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  auto log = std::make_shared<const ExtensionLog>(std::make_shared<SystemJournalWriter>());

  std::optional<std::string> infoText;
  if (auto path = infoFilePath()) {
    infoText = readInfoFile(*path);
  }
  auto identity = readIdentity(*log, static_cast<int>(getpid()), infoText);
  if (!identity) {
    stopWith(identity.error());
  }

  auto timerQueue = SerialQueue::create("timerQueue");
  auto host = std::make_shared<vcam::PipeWireVcamHost>();
  auto provider = ProviderSource::create(timerQueue, host, log, identity.value(),
                                         makePlaceholderPicture(), currentLoginName());
  if (!provider) {
    stopWith(provider.error());
  }
  log->main("Provider created, starting service...");

  std::shared_ptr<DeviceSource> device = provider.value()->deviceSource();
  const pid_t pid = getpid();
  timerQueue->sync([&] {
    // Without the media server there is no device: end, so the service manager starts the
    // extension again once PipeWire is back.
    device->setConnectionLostHandler([pid] { kill(pid, SIGUSR1); });
    if (std::shared_ptr<V4l2LoopbackOutput> loopback =
            V4l2LoopbackOutput::openWithCardLabel(vcam::kDeviceName)) {
      log->provider("V4L2 loopback " + loopback->path().string() + ": writing source frames");
      device->setFrameTap([loopback](const vcam::FrameView& frame) { loopback->write(frame); });
      // The loopback device is a reader that never leaves.
      device->startStreaming();
    }
  });
  log->main("Service started, entering run loop");

  int signal = 0;
  sigwait(&endSignals, &signal);
  timerQueue->sync([&] { device->shutdown(); });
  return signal == SIGUSR1 ? EXIT_FAILURE : EXIT_SUCCESS;
}
