#pragma once

#include <sys/socket.h>

#include <string_view>

namespace vorlane::http {

// Host names that name this computer: "localhost", names ending in ".localhost", IPv4 literals
// in 127.0.0.0/8 and the IPv6 literal ::1 (with or without brackets). ASCII case is ignored.
bool isLoopbackHostName(std::string_view host);

// True for a socket address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool isLoopbackAddress(const sockaddr* address, socklen_t length);

}  // namespace vorlane::http
