/*
 * Turns a server's WebSocket close into what a session reports. proxyCloseFailure maps every code
 * to a message and a ProxyFailureClass, and loopCloseFailure maps it to failure text or none. Both
 * add a present reason through reasonSuffix.
 */
#include "app/remote/wire/close_codes.h"

#include "platform/base/numbers.h"

namespace vorlane {

namespace {

// Gives ": " followed by the reason, or an empty string for none; a present but empty reason still
// yields ": ".
std::string reasonSuffix(const std::optional<std::string>& reason) {
  return reason ? ": " + *reason : std::string();
}

}  // namespace

ProxyCloseFailure proxyCloseFailure(int code, const std::optional<std::string>& reason) {
  switch (code) {
    case 1000:
      return {"Proxy websocket closed", ProxyFailureClass::retryable};
    case 1013:
      return {"Server is in use by another device" + reasonSuffix(reason),
              ProxyFailureClass::serverBusy};
    case 4000:
      return {"Another viewer took over the demo server", ProxyFailureClass::fatal};
    case 4401:
    case 4403:
      return {"Proxy authorization failed" + reasonSuffix(reason),
              ProxyFailureClass::authorizationRejected};
    // Any other code stays retryable. For example, 1006 with reason "gone" gives "Proxy websocket
    // closed (1006): gone".
    default:
      return {"Proxy websocket closed (" + formatInt(code) + ")" + reasonSuffix(reason),
              ProxyFailureClass::retryable};
  }
}

std::optional<std::string> loopCloseFailure(int code, const std::optional<std::string>& reason,
                                            bool loopCompleted) {
  if (code == 1000 && loopCompleted) {
    return std::nullopt;
  }
  if (code == 4401 || code == 4403) {
    return "Loop authorization failed" + reasonSuffix(reason);
  }
  return "Loop websocket closed (" + formatInt(code) + ")" + reasonSuffix(reason);
}

}  // namespace vorlane
