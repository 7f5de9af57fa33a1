/*
 * Returns the three build-defined macros as string views; the preprocessor checks stop the build
 * when any of them is left undefined.
 */
#include "app/core/config/built_in_addresses.h"

#ifndef VORLANE_DEFAULT_GATEWAY_URL
#error "VORLANE_DEFAULT_GATEWAY_URL must be defined by the build"
#endif
#ifndef VORLANE_OLD_PROXY_SERVER_URL
#error "VORLANE_OLD_PROXY_SERVER_URL must be defined by the build"
#endif
#ifndef VORLANE_GOOGLE_CLIENT_ID
#error "VORLANE_GOOGLE_CLIENT_ID must be defined by the build"
#endif

namespace vorlane {

std::string_view builtInGatewayURL() {
  return VORLANE_DEFAULT_GATEWAY_URL;
}
std::string_view builtInOldProxyServerURL() {
  return VORLANE_OLD_PROXY_SERVER_URL;
}
std::string_view builtInGoogleClientID() {
  return VORLANE_GOOGLE_CLIENT_ID;
}

}  // namespace vorlane
