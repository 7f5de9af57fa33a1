#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/config/runtime_config_error.h"
#include "app/core/config/url.h"
#include "platform/base/result.h"
#include "platform/net/loopback/loopback.h"

// Address rules shared by the configuration, the gateway session store, the version check and
// the render-server address builders.
namespace vorlane {

// The option key of every gateway-address error.
inline constexpr std::string_view kGatewayURLKey = "--gateway-url";

// Trims the text; drops one trailing "/health" (else one trailing "/ws") from the path and a path
// that is only "/". Query, fragment, port and credentials stay. None for a blank text; a text the
// parser refuses comes back trimmed; a text that would become only slashes comes back trimmed and
// otherwise unchanged.
std::optional<std::string> normalizedGatewayURL(std::string_view text);

// The components of the normalised text, else of the trimmed text; none for a blank text or a
// text the parser refuses.
std::optional<Url> urlComponents(std::string_view text);

// Accepts an empty text (no gateway) and http(s) addresses with a host; plain http only to a
// loopback host. Fails with invalidURL or insecureURL carrying the key.
Status<RuntimeConfigError> validateGatewayURL(std::string_view text,
                                              std::string_view key = kGatewayURLKey);

// Checks a render-server address exactly as passed: ws, wss, http or https with a non-empty
// host; plain ws/http only to a loopback host. Fails with invalidDemoServerURL or
// insecureDemoServerURL.
Status<RuntimeConfigError> validateDemoServerURL(std::string_view text);

// Whether a host names this machine through the loopback interface, by the rules of the network
// layers (see platform/net/loopback/loopback.h): plain http/ws only go there.
using net::isLoopbackHost;

// The address without user, password, query and fragment, for logs and tool tips; "?" when the
// text is not a URI reference.
std::string redactedURLString(std::string_view text);

}  // namespace vorlane
