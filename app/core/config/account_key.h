#pragma once

#include <string>
#include <string_view>

namespace vorlane {

// The identity text of one account on one gateway: "session-v1:" + the gateway address's length
// in UTF-8 bytes + ":" + gateway + ":" + email. The length prefix keeps two different
// (gateway, email) pairs from ever producing the same text, whatever colons they contain. It is
// the Keychain account of the stored session and the key of the Loop waitlist map.
std::string accountKey(std::string_view gatewayURL, std::string_view email);

}  // namespace vorlane
