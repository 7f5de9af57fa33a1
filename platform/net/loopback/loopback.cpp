/*
 * Classifies a host as a loopback address literal, a loopback name or neither, and tests socket
 * addresses for loopback. classifyLoopbackHost strips one pair of brackets and lowercases, then
 * tries the exact name "localhost", then names under ".localhost" that pass the plain-name check,
 * and last the strict IPv4 and IPv6 literal tests; isLoopbackHost only merges the two loopback
 * kinds. The literal tests are strict about spelling, while isLoopbackSocketAddress judges an
 * address already in binary form.
 */
#include "platform/net/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane::net {

namespace {

// A host name made only of letters, digits and hyphens, in non-empty dot-separated labels. Names
// holding anything else (percent escapes, sub-delimiters) are not trusted to reach loopback.
bool isPlainHostName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  // Its one caller passes lowercased text, so allowing only lowercase letters is enough.
  for (const std::string& label : split(name, '.')) {
    if (label.empty()) {
      return false;
    }
    for (const char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) {
        return false;
      }
    }
  }
  return true;
}

// Four decimal parts without leading zeros (a leading zero reads as octal to some resolvers),
// the first exactly 127.
bool isIPv4Loopback(std::string_view host) {
  const std::vector<std::string> parts = split(host, '.');
  if (parts.size() != 4 || parts[0] != "127") {
    return false;
  }
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return false;
    }
    for (const char c : part) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
    // Each part is one to three checked digits, so this only catches values such as 256.
    if (*parseInt64(part) > 255) {
      return false;
    }
  }
  return true;
}

bool isIPv6Loopback(std::string_view host) {
  // Without a colon the text cannot be IPv6, so IPv4 text never reaches inet_pton here.
  if (host.find(':') == std::string_view::npos) {
    return false;
  }
  const std::string text(host);
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
    return false;
  }
  // Comparing with ::1 accepts any spelling of it, such as 0:0:0:0:0:0:0:1, but not
  // ::ffff:127.0.0.1.
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

}  // namespace

LoopbackHostKind classifyLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string lowered = asciiLowercased(host);
  if (lowered == "localhost") {
    return LoopbackHostKind::loopbackName;
  }
  if (endsWith(lowered, ".localhost")) {
    return isPlainHostName(lowered) ? LoopbackHostKind::loopbackName : LoopbackHostKind::other;
  }
  if (isIPv4Loopback(lowered) || isIPv6Loopback(lowered)) {
    return LoopbackHostKind::loopbackAddress;
  }
  return LoopbackHostKind::other;
}

bool isLoopbackHost(std::string_view host) {
  return classifyLoopbackHost(host) != LoopbackHostKind::other;
}

bool isLoopbackSocketAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) {
    return false;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof(v4));
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof(v6));
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      return v6.sin6_addr.s6_addr[12] == 127;
    }
  }
  return false;
}

}  // namespace vorlane::net
