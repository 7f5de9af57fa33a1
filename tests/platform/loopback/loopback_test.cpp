/*
 * Checks the loopback rules: classifyLoopbackHost sorts host text into a loopback address literal,
 * a loopback name or other, and isLoopbackHost must agree that a host is loopback exactly when it
 * is not other. The tables fix which spellings count: canonical dotted IPv4 inside 127/8, IPv6 ::1
 * with at most one matched pair of brackets, and localhost or names ending in .localhost made of
 * plain labels, in any letter case. isLoopbackSocketAddress is then judged on socket address
 * structures by family, length and address.
 */
#include "platform/net/loopback/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace vorlane::net {
namespace {

TEST(LoopbackRulesTest, ClassifiesHostsByHowTheyReachLoopback) {
  const std::pair<const char*, LoopbackHostKind> cases[] = {
      {"127.0.0.1", LoopbackHostKind::loopbackAddress},
      {"127.255.255.254", LoopbackHostKind::loopbackAddress},
      {"::1", LoopbackHostKind::loopbackAddress},
      {"[0:0::1]", LoopbackHostKind::loopbackAddress},
      {"localhost", LoopbackHostKind::loopbackName},
      {"[LocalHost]", LoopbackHostKind::loopbackName},
      {"render-1.app.LOCALHOST", LoopbackHostKind::loopbackName},
      // Names the C library might send elsewhere, or that are not plain labels.
      {"localhost.", LoopbackHostKind::other},
      {".localhost", LoopbackHostKind::other},
      {"a..localhost", LoopbackHostKind::other},
      {"a_b.localhost", LoopbackHostKind::other},
      {"a%2e.localhost", LoopbackHostKind::other},
      {"localhost.example.com", LoopbackHostKind::other},
      // Literals some resolvers read differently, or that only reach loopback by mapping.
      {"0127.0.0.1", LoopbackHostKind::other},
      {"127.01.0.1", LoopbackHostKind::other},
      {"127.1", LoopbackHostKind::other},
      {"2130706433", LoopbackHostKind::other},
      {"127.0.0.256", LoopbackHostKind::other},
      {"::ffff:127.0.0.1", LoopbackHostKind::other},
      {"::1%lo", LoopbackHostKind::other},
      {"[::1%25lo]", LoopbackHostKind::other},
      // Only one matched pair of brackets is taken off.
      {"[[::1]]", LoopbackHostKind::other},
      {"::1]", LoopbackHostKind::other},
      {"[::1", LoopbackHostKind::other},
      {"[]", LoopbackHostKind::other},
      {"128.0.0.1", LoopbackHostKind::other},
      {"::", LoopbackHostKind::other},
  };
  // Each case checks both functions, so isLoopbackHost cannot accept a host the classifier calls
  // other, nor refuse one it calls loopback.
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(classifyLoopbackHost(host), expected) << host;
    EXPECT_EQ(isLoopbackHost(host), expected != LoopbackHostKind::other) << host;
  }
}

TEST(LoopbackRulesTest, HostNames) {
  for (const char* host :
       {"localhost", "LOCALHOST", "app.localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  // The empty string and names that merely start with localhost are refused as well.
  for (const char* host : {"", "localhost.com", "128.0.0.1", "10.0.0.1", "example.com", "::2",
                           "[::ffff:10.0.0.1]", "localhostx"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(LoopbackRulesTest, SocketAddresses) {
  // Builds an IPv4 socket address from a host-order number; htonl stores it in network order, so
  // 0x7F000001 is 127.0.0.1.
  auto v4 = [](uint32_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    return a;
  };
  auto a = v4(0x7F000001);
  EXPECT_TRUE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  auto b = v4(0x7F0A0B0C);
  EXPECT_TRUE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&b), sizeof(b)));
  auto c = v4(0x0A000001);
  EXPECT_FALSE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&c), sizeof(c)));
  // A length of 4 is shorter than sockaddr_in, so even a loopback address is refused.
  EXPECT_FALSE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&a), 4));

  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  EXPECT_TRUE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof(six)));
  six.sin6_addr = in6addr_any;
  EXPECT_FALSE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof(six)));
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(&six.sin6_addr, mapped, 16);
  EXPECT_TRUE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof(six)));
  mapped[12] = 10;
  std::memcpy(&six.sin6_addr, mapped, 16);
  EXPECT_FALSE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof(six)));
}

TEST(LoopbackRulesTest, SocketAddressesOfOtherFamiliesOrTooShort) {
  EXPECT_FALSE(isLoopbackSocketAddress(nullptr, 0));
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  // An IPv6 loopback address passed with a length that only fits sockaddr_in is refused because of
  // its length, not its address.
  EXPECT_FALSE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof(sockaddr_in)));
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // A Unix-domain address is refused even though it names the local machine.
  EXPECT_FALSE(isLoopbackSocketAddress(reinterpret_cast<sockaddr*>(&local), sizeof(local)));
}

}  // namespace
}  // namespace vorlane::net
