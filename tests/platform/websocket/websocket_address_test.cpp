#include "platform/net/websocket/websocket_address.h"

#include <gtest/gtest.h>

namespace vorlane::net {
namespace {

TEST(WebSocketAddress, TakesWsAndWssAddressesApart) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    uint16_t port;
    const char* target;
    const char* hostHeader;
    bool literal;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/ws", false, "127.0.0.1", 8080, "/ws", "127.0.0.1:8080", true},
      {"WSS://Render.Example.com/proxy?mode=classic&info=guard", true, "render.example.com", 443,
       "/proxy?mode=classic&info=guard", "render.example.com", false},
      {"wss://h.example:443", true, "h.example", 443, "/", "h.example", false},
      {"ws://localhost:80/a/b", false, "localhost", 80, "/a/b", "localhost", false},
      {"ws://[::1]:9000/ws#fragment", false, "::1", 9000, "/ws", "[::1]:9000", true},
      {"wss://user:secret@h.example/ws", true, "h.example", 443, "/ws", "h.example", false},
      {"ws://h.example?x=1", false, "h.example", 80, "/?x=1", "h.example", false},
      {"ws://h.example:/p", false, "h.example", 80, "/p", "h.example", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.url);
    const auto address = parseWebSocketAddress(testCase.url);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->secure, testCase.secure);
    EXPECT_EQ(address->host, testCase.host);
    EXPECT_EQ(address->port, testCase.port);
    EXPECT_EQ(address->target, testCase.target);
    EXPECT_EQ(address->hostHeader, testCase.hostHeader);
    EXPECT_EQ(address->hostIsAddressLiteral, testCase.literal);
  }
}

TEST(WebSocketAddress, RefusesWhatCannotBeSentSafely) {
  const char* const refused[] = {
      "http://h.example/ws",         // not a WebSocket scheme
      "h.example/ws",                // no scheme
      "ws:///ws",                    // no host
      "ws://h.example:0/ws",         // port out of range
      "ws://h.example:65536/ws",     // port out of range
      "ws://h.example:80a/ws",       // port not a number
      "ws://h.example/a b",          // a space would break the request line
      "ws://h.example/a\r\nX: y",    // header injection
      "ws://h.example/caf\xC3\xA9",  // raw non-ASCII bytes
      "ws://[::1/ws",                // unterminated IPv6 literal
      "ws://[nonsense]/ws",          // not an IPv6 literal
      "ws://h ost/ws",               // space in the host
  };
  for (const char* url : refused) {
    EXPECT_FALSE(parseWebSocketAddress(url).has_value()) << url;
  }
}

TEST(WebSocketAddress, OnlyLoopbackHostsMayBeReachedInClear) {
  const std::pair<const char*, ClearTextHost> cases[] = {
      {"127.0.0.1", ClearTextHost::loopbackAddress},
      {"127.45.3.9", ClearTextHost::loopbackAddress},
      {"::1", ClearTextHost::loopbackAddress},
      {"::ffff:127.0.0.1", ClearTextHost::loopbackAddress},
      {"localhost", ClearTextHost::loopbackName},
      {"LOCALHOST.", ClearTextHost::loopbackName},
      {"render.localhost", ClearTextHost::loopbackName},
      {"10.0.0.1", ClearTextHost::other},
      {"::ffff:10.0.0.1", ClearTextHost::other},
      {"128.0.0.1", ClearTextHost::other},
      {"localhost.example.com", ClearTextHost::other},
      {"notlocalhost", ClearTextHost::other},
      {".localhost", ClearTextHost::other},
      {"example.com", ClearTextHost::other},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(classifyClearTextHost(host), expected) << host;
  }
}

}  // namespace
}  // namespace vorlane::net
