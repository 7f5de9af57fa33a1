/*
 * Builds the text in one pass, e.g. gateway "a:b" with email "c" gives "session-v1:3:a:b:c".
 */
#include "app/core/config/account_key.h"

#include "platform/base/numbers.h"

namespace vorlane {

std::string accountKey(std::string_view gatewayURL, std::string_view email) {
  std::string key = "session-v1:";
  key += formatUInt(gatewayURL.size());
  key += ':';
  key += gatewayURL;
  key += ':';
  key += email;
  return key;
}

}  // namespace vorlane
