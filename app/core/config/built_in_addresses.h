#pragma once

#include <string_view>

// Addresses and identifiers compiled into the application. They are build settings
// (VORLANE_DEFAULT_GATEWAY_URL, VORLANE_OLD_PROXY_SERVER_URL, VORLANE_GOOGLE_CLIENT_ID) whose
// defaults are placeholders under the reserved ".invalid" domain, so that an unconfigured build
// never talks to a real host by accident.
namespace vorlane {

// The account gateway used when "--gateway-url" is not given.
std::string_view builtInGatewayURL();
// The render server of the old Proxy engine.
std::string_view builtInOldProxyServerURL();
// The application's Google OAuth client identifier.
std::string_view builtInGoogleClientID();

}  // namespace vorlane
