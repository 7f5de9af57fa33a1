#pragma once

#include <sys/socket.h>

#include <string_view>

// The one rule for "this connection stays on this computer", shared by the configuration's
// address checks and the network layers that refuse clear text to other machines.
namespace vorlane::net {

enum class LoopbackHostKind {
  // An address literal in 127.0.0.0/8 or ::1: reaches loopback without any name lookup.
  loopbackAddress,
  // "localhost" or a name under ".localhost": loopback only once it has resolved to a loopback
  // address (the C library does not always resolve "*.localhost" names there).
  loopbackName,
  // Anything else.
  other,
};

// Classifies the host of an address. One pair of brackets around the host is ignored, and ASCII
// case. Names under ".localhost" count only when made of letters, digits and hyphens in
// non-empty dot-separated labels; an IPv4 literal counts only as four decimal parts without
// leading zeros (some resolvers read those as octal) and without shorthand; an IPv6 literal in
// any textual form, but IPv4-mapped addresses and zone ids do not count.
LoopbackHostKind classifyLoopbackHost(std::string_view host);

// Whether the host names this computer through the loopback interface (either kind above).
bool isLoopbackHost(std::string_view host);

// True for a connected or resolved socket address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104
// (an IPv6 socket reaching IPv4 loopback); false for other families or a short length.
bool isLoopbackSocketAddress(const sockaddr* address, socklen_t length);

}  // namespace vorlane::net
