#pragma once

#include <optional>
#include <string>

namespace vorlane {

// What the Proxy connection manager does with a failed Proxy session.
enum class ProxyFailureClass {
  retryable,              // reconnect with backoff
  serverBusy,             // soft retry later
  authorizationRejected,  // drop the cached tokens and reconnect at once
  fatal,                  // give up and leave Proxy mode
};

struct ProxyCloseFailure {
  std::string message;
  ProxyFailureClass failureClass = ProxyFailureClass::retryable;

  bool operator==(const ProxyCloseFailure&) const = default;
};

// The failure a Proxy session derives from the server's close (code and trimmed reason, none
// when empty). A stopped session derives none; that check is the session's.
ProxyCloseFailure proxyCloseFailure(int code, const std::optional<std::string>& reason);

// The failure text a Loop session derives from the server's close; none for 1000 once
// "loop_complete" arrived. A stopped session derives none; that check is the session's.
std::optional<std::string> loopCloseFailure(int code, const std::optional<std::string>& reason,
                                            bool loopCompleted);

}  // namespace vorlane
