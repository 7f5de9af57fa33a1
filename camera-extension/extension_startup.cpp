/*
 * Carries out the startup steps of the extension process. readIdentity logs the process and the
 * info file's identity and yields the parsed ExtensionInfo. ProviderSource::create builds the
 * DeviceSource and publishes the device with it as the host's delegate on the timer queue.
 * currentLoginName supplies the user name that DeviceSource logs.
 */
#include "camera-extension/extension_startup.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/base/numbers.h"

namespace vorlane::extension {

// The bundle identifier is logged before the UUIDs are checked, so it appears even when parsing
// fails. An absent text and any parse error both end with the same kUUIDFailureMessage.
Result<ExtensionInfo, std::string> readIdentity(const ExtensionLog& log, int pid,
                                                const std::optional<std::string>& infoText) {
  log.main("===== Extension process starting =====");
  log.main("PID: " + formatInt(pid));
  std::optional<std::string> identifier;
  if (infoText) {
    identifier = parseBundleIdentifier(*infoText);
  }
  log.main("Bundle: " + identifier.value_or("nil"));
  if (!infoText) {
    return fail(std::string(kUUIDFailureMessage));
  }
  auto info = parseExtensionInfo(*infoText);
  if (!info) {
    return fail(std::string(kUUIDFailureMessage));
  }
  log.main("Device UUID: " + info.value().deviceUUID);
  log.main("Source UUID: " + info.value().sourceUUID);
  log.main("Sink UUID: " + info.value().sinkUUID);
  return std::move(info).value();
}

Result<std::unique_ptr<ProviderSource>, std::string> ProviderSource::create(
    std::shared_ptr<Executor> timerQueue, std::shared_ptr<vcam::VcamHost> host,
    std::shared_ptr<const ExtensionLog> log, const ExtensionInfo& info,
    std::shared_ptr<const PixelBuffer> placeholder, const std::string& loginName) {
  std::unique_ptr<ProviderSource> provider(new ProviderSource());
  provider->host_ = host;
  // The device source must exist before publish, which receives it as the delegate for device
  // events delivered on timerQueue.
  provider->deviceSource_ =
      std::make_shared<DeviceSource>(timerQueue, host, log, std::move(placeholder), loginName);

  vcam::DeviceDescription description;
  description.name = std::string(vcam::kDeviceName);
  description.deviceUUID = info.deviceUUID;
  description.sourceUUID = info.sourceUUID;
  description.sinkUUID = info.sinkUUID;
  description.modelUID = std::string(vcam::kModelUID);
  description.manufacturer = std::string(vcam::kManufacturer);
  auto published = host->publish(description, provider->deviceSource_, timerQueue);
  // On failure the unique_ptr is dropped, which releases the provider and its device source.
  if (!published) {
    return fail("Failed to add device: " + published.error().description());
  }
  log->provider(kDeviceCreatedMessage);
  return provider;
}

std::string currentLoginName() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no limit, and a 16384-byte buffer is used in that case.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    return result->pw_name;
  }
  // Without a passwd entry, the name becomes the numeric uid, for example "uid 1000".
  return "uid " + formatUInt(uid);
}

}  // namespace vorlane::extension
