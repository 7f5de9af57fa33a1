#pragma once

#include <optional>
#include <string_view>

namespace vorlane {

// The render service a WebSocket address or token is for.
enum class ModalServiceName {
  proxy,   // "proxy"
  tarvel,  // "tarvel" (Loop)
};

std::string_view rawValue(ModalServiceName service);
// Exactly "proxy" or "tarvel".
std::optional<ModalServiceName> modalServiceNameFromRawValue(std::string_view raw);

}  // namespace vorlane
