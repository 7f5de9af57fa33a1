/*
 * Two loopback tests, one on a host name as written and one on a socket address; the name is
 * lowercased and one pair of brackets stripped before any comparison, so "[::1]" and "LOCALHOST"
 * both pass.
 */
#include "platform/net/http/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/base/strings.h"

namespace vorlane::http {

bool isLoopbackHostName(std::string_view host) {
  std::string name = asciiLowercased(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) {
    return false;
  }
  // Any name ending in ".localhost" passes, whatever characters its labels hold.
  if (name == "localhost" || endsWith(name, ".localhost")) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool isLoopbackAddress(const sockaddr* address, socklen_t length) {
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

}  // namespace vorlane::http
