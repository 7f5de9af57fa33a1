#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config/runtime_config.h"
#include "app/core/config/url.h"
#include "app/remote/wire/modal_service_name.h"

// The render server's WebSocket addresses, and the fixed control texts sent to a demo server.
namespace vorlane {

// The address of a render service handed out by the gateway (or the old Proxy engine's built-in
// one): the base normalised like a gateway address, scheme http→ws / https→wss (ws and wss
// stay), the path replaced by "/ws", host, port, user information and query unchanged. None for
// an unparsable text, another scheme, no host, or components that do not form an address.
std::optional<Url> webSocketURL(std::string_view base);

// The session address of a directly configured demo server: the trimmed base with the same
// scheme mapping, its path without trailing "/" followed by "/proxy" or "/tarvel". For proxy the
// query loses every "mode" item and gains "mode"="classic"|"quality" at the end; in quality mode
// it also loses every "info" item and gains "info"="guard" after "mode". For tarvel the query is
// kept as it is. A query left without items is dropped. None without a (non-empty) host, for
// another scheme, or for an unparsable text.
std::optional<Url> remoteSessionURL(std::string_view base, ModalServiceName service,
                                    DemoProMode proMode);

// The control texts for a demo server in quality mode, in sending order:
// {"type":"head","on":true} and {"type":"pace","asap":true|false}. Empty without a demo server
// or in classic mode.
std::vector<std::string> demoControlMessages(const RuntimeConfig& config);

}  // namespace vorlane
