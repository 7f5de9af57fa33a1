#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/loopback/loopback.h"

namespace vorlane::net {

// A ws:// or wss:// address taken apart for connecting.
struct WebSocketAddress {
  bool secure = false;
  // The host without the brackets of an IPv6 literal, lower-cased.
  std::string host;
  uint16_t port = 0;
  // Path and query as written ("/" when the path is empty); never holds a fragment.
  std::string target;
  // The value of the Host header: the host as written (brackets kept) and the port when it is
  // not the scheme's default.
  std::string hostHeader;
  bool hostIsAddressLiteral = false;

  bool operator==(const WebSocketAddress&) const = default;
};

// Takes a ws:// or wss:// address apart (scheme case-insensitive). User information is dropped:
// it is never sent. None for other schemes, a missing host, a bad port, or characters that could
// break the request line (spaces, control characters, non-ASCII bytes).
std::optional<WebSocketAddress> parseWebSocketAddress(std::string_view url);

// Whether a host may be reached without encryption: loopbackAddress, loopbackName (only if it
// resolves to loopback) or other (never in clear). The host rules of classifyLoopbackHost, with
// two allowances: an address literal is connected to as written, so it is judged as the socket
// address it names (::ffff:127.0.0.0/104 counts as well), and a name may end in the root's
// empty label ("localhost.").
using ClearTextHost = LoopbackHostKind;
ClearTextHost classifyClearTextHost(std::string_view host);

// True for an IPv4 or IPv6 address literal (without brackets).
bool isAddressLiteral(std::string_view host);

}  // namespace vorlane::net
