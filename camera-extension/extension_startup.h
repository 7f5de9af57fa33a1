#pragma once

#include <memory>
#include <optional>
#include <string>

#include "camera-extension/device_source.h"
#include "camera-extension/extension_info.h"
#include "camera-extension/extension_log.h"
#include "platform/base/result.h"
#include "platform/dispatch/executor.h"
#include "platform/vcam/vcam_host.h"

// The program's start-up, in the order it logs: identity from the info file, then the provider
// with its one device, published on the media server.
namespace vorlane::extension {

inline constexpr std::string_view kUUIDFailureMessage =
    "[EXT] Failed to read UUIDs from Info.plist";

// Writes the first start-up entries (process start, PID, bundle) and reads the UUIDs from the info
// file's text (none: the file could not be read). On failure the result is the message the
// program stops with; the UUID entries are then not written.
Result<ExtensionInfo, std::string> readIdentity(const ExtensionLog& log, int pid,
                                                const std::optional<std::string>& infoText);

// The provider of the one virtual camera: it makes the device named "Vorlane" with the three
// UUIDs and publishes it with the manufacturer "Vorlane".
class ProviderSource {
 public:
  // Creates and publishes the device. On failure the result is the message the program stops
  // with ("Failed to add device: " + the reason).
  static Result<std::unique_ptr<ProviderSource>, std::string> create(
      std::shared_ptr<Executor> timerQueue, std::shared_ptr<vcam::VcamHost> host,
      std::shared_ptr<const ExtensionLog> log, const ExtensionInfo& info,
      std::shared_ptr<const PixelBuffer> placeholder, const std::string& loginName);

  const std::shared_ptr<DeviceSource>& deviceSource() const { return deviceSource_; }

 private:
  ProviderSource() = default;
  std::shared_ptr<vcam::VcamHost> host_;
  std::shared_ptr<DeviceSource> deviceSource_;
};

// The login name of the user the process runs as ("uid N" when it has none).
std::string currentLoginName();

}  // namespace vorlane::extension
