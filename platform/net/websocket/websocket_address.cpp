/*
 * Parses ws and wss URLs into host, port, Host header and request target, and classifies hosts for
 * clear-text use. parseWebSocketAddress splits off the scheme, cuts the authority at the first
 * "/", "?" or "#", drops any user info, validates a bracketed IPv6 literal or a registered name,
 * reads the port and builds the target. classifyClearTextHost judges address literals as socket
 * addresses and other names through classifyLoopbackHost, where only loopbackName counts.
 */
#include "platform/net/websocket/websocket_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane::net {

namespace {

bool isRegNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) {
    return true;
  }
  // strchr also finds the string's terminating null, so the explicit check keeps "\0" out.
  return std::strchr("-._~%!$&'()*+,;=", c) != nullptr && c != '\0';
}

// Any visible ASCII character except "#" (which starts the fragment) is allowed in the target;
// spaces, controls and non-ASCII bytes are not, so the request line cannot be broken.
bool isTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '#';
}

std::string lowered(std::string_view text) {
  return asciiLowercased(text);
}

// An address literal is connected to without a lookup, so it is judged as the socket address it
// names.
bool isLoopbackEndpointLiteral(const std::string& literal) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return isLoopbackSocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return isLoopbackSocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
  }
  return false;
}

}  // namespace

bool isAddressLiteral(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

ClearTextHost classifyClearTextHost(std::string_view host) {
  std::string name = lowered(host);
  if (isAddressLiteral(name)) {
    return isLoopbackEndpointLiteral(name) ? ClearTextHost::loopbackAddress : ClearTextHost::other;
  }
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return classifyLoopbackHost(name) == LoopbackHostKind::loopbackName ? ClearTextHost::loopbackName
                                                                      : ClearTextHost::other;
}

std::optional<WebSocketAddress> parseWebSocketAddress(std::string_view url) {
  WebSocketAddress address;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string scheme = lowered(url.substr(0, schemeEnd));
  if (scheme == "ws") {
    address.secure = false;
  } else if (scheme == "wss") {
    address.secure = true;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view hostText;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    hostText = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      hasPort = true;
      portText = after.substr(1);
    }
    // Brackets are stripped for the parsed host but kept in the Host header below, as in
    // "[::1]:9000".
    const std::string inner(hostText.substr(1, hostText.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) {
      return std::nullopt;
    }
    address.host = lowered(inner);
    address.hostIsAddressLiteral = true;
  } else {
    const size_t colon = authority.find(':');
    hostText = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (hostText.empty()) {
      return std::nullopt;
    }
    for (char c : hostText) {
      if (!isRegNameChar(c)) {
        return std::nullopt;
      }
    }
    address.host = lowered(hostText);
    address.hostIsAddressLiteral = isAddressLiteral(address.host);
  }

  const uint16_t defaultPort = address.secure ? 443 : 80;
  address.port = defaultPort;
  if (hasPort && !portText.empty()) {
    // At most five digits keeps the value below 100000, so it cannot overflow before the range
    // check.
    if (portText.size() > 5) {
      return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
      return std::nullopt;
    }
    address.port = static_cast<uint16_t>(value);
  }

  address.hostHeader = lowered(hostText);
  if (address.port != defaultPort) {
    address.hostHeader.push_back(':');
    address.hostHeader.append(formatInt(address.port));
  }

  const size_t fragment = rest.find('#');
  const std::string_view target = rest.substr(0, fragment);
  for (char c : target) {
    if (!isTargetChar(c)) {
      return std::nullopt;
    }
  }
  // An empty path becomes "/", and a bare query gets one in front: "?a=1" becomes "/?a=1".
  if (target.empty() || target.front() == '?') {
    address.target.push_back('/');
  }
  address.target.append(target);
  return address;
}

}  // namespace vorlane::net
