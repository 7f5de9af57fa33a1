#include "app/core/config/url_rules.h"

#include <gtest/gtest.h>

#include "app/core/config/account_key.h"

namespace vorlane {
namespace {

TEST(NormalizedGatewayURLTest, DropsOneServiceSuffixAndABarePath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  https://gw.example.com/ws  ", "https://gw.example.com"},
      {"https://gw.example.com/api/health", "https://gw.example.com/api"},
      {"https://gw.example.com/api/ws/health", "https://gw.example.com/api/ws"},
      {"https://gw.example.com/health/ws", "https://gw.example.com/health"},
      {"https://gw.example.com/", "https://gw.example.com"},
      {"https://gw.example.com/api/", "https://gw.example.com/api/"},
      {"https://gw.example.com/wsx", "https://gw.example.com/wsx"},
      {"https://u:p@gw.example.com:8443/ws?x=1#f", "https://u:p@gw.example.com:8443?x=1#f"},
      {"HTTPS://GW.example.com/Api", "HTTPS://GW.example.com/Api"},
      {"\u2028https://gw.example.com/ws\u00A0", "https://gw.example.com"},
      // The parser refuses these: given back trimmed.
      {" not a url ", "not a url"},
      {"https://gw.example.com/a b/ws", "https://gw.example.com/a b/ws"},
      // Rebuilt text would be only slashes: the trimmed input stays.
      {"/ws", "/ws"},
      {"//", "//"},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalizedGatewayURL(input), expected);
  }
}

TEST(UrlComponentsTest, ComponentsOfTheNormalisedTextElseTheTrimmedText) {
  const auto url = urlComponents("  https://gw.example.com:9443/api/ws?k=v ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "gw.example.com");
  EXPECT_EQ(url->port, "9443");
  EXPECT_EQ(url->path, "/api");
  EXPECT_EQ(url->query, "k=v");
  EXPECT_FALSE(urlComponents(""));
  EXPECT_FALSE(urlComponents("   "));
  EXPECT_FALSE(urlComponents("not a url"));
  EXPECT_EQ(urlComponents("/ws")->path, "/ws");
}

struct GatewayCase {
  std::string text;
  std::optional<RuntimeConfigError::Kind> error;
};

TEST(ValidateGatewayURLTest, HttpsAnywhereAndPlainHttpOnlyToLoopback) {
  using Kind = RuntimeConfigError::Kind;
  const GatewayCase cases[] = {
      {"", std::nullopt},
      {"https://gw.example.com", std::nullopt},
      {"HTTPS://gw.example.com/api", std::nullopt},
      {"https://gw.example.com/api/ws", std::nullopt},
      {"http://localhost:8080", std::nullopt},
      {"HTTP://LOCALHOST", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.8.9.10:3000/api", std::nullopt},
      {"http://[::1]:9000", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]", std::nullopt},
      {"http://dev.localhost", std::nullopt},
      {"http://a.b.localhost:81", std::nullopt},
      {"http://example.com", Kind::insecureURL},
      {"http://127.0.0.1.example.com", Kind::insecureURL},
      {"http://localhost.example.com", Kind::insecureURL},
      {"http://evillocalhost", Kind::insecureURL},
      {"http://128.0.0.1", Kind::insecureURL},
      {"http://0.0.0.0", Kind::insecureURL},
      {"http://127.0.0.01", Kind::insecureURL},
      {"http://0177.0.0.1", Kind::insecureURL},
      {"http://127.1", Kind::insecureURL},
      {"http://[::ffff:127.0.0.1]", Kind::insecureURL},
      {"http://[::2]", Kind::insecureURL},
      {"http://%6cocalhost", Kind::insecureURL},
      {"ftp://gw.example.com", Kind::invalidURL},
      {"wss://gw.example.com", Kind::invalidURL},
      {"gw.example.com", Kind::invalidURL},
      {"mailto:admin@example.com", Kind::invalidURL},
      {"https://", Kind::invalidURL},
      {"https:///api", Kind::invalidURL},
      {"https://gw.example.com/a b", Kind::invalidURL},
      {"   ", Kind::invalidURL},
  };
  for (const GatewayCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto status = validateGatewayURL(c.text, "--gateway-url");
    if (!c.error) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), *c.error);
      EXPECT_EQ(status.error().key(), "--gateway-url");
    }
  }
  EXPECT_EQ(validateGatewayURL("http://example.com").error().description(),
            "Config value '--gateway-url' must use https:// for remote hosts; plaintext http:// "
            "is only allowed for localhost");
  EXPECT_EQ(validateGatewayURL("ftp://x", "--other").error().description(),
            "Config value '--other' must be a valid http(s) URL");
}

TEST(ValidateDemoServerURLTest, SecureSchemesAnywhereAndPlainOnlyToLoopback) {
  using Kind = RuntimeConfigError::Kind;
  const GatewayCase cases[] = {
      {"wss://render.example.com", std::nullopt},
      {"WSS://render.example.com:8443/base?x=1", std::nullopt},
      {"https://render.example.com", std::nullopt},
      {"ws://localhost:9000", std::nullopt},
      {"ws://127.0.0.1:9000", std::nullopt},
      {"http://[::1]:9000", std::nullopt},
      {"ws://render.localhost", std::nullopt},
      {"ws://render.example.com", Kind::insecureDemoServerURL},
      {"http://render.example.com", Kind::insecureDemoServerURL},
      {"ws://10.0.0.5", Kind::insecureDemoServerURL},
      {"ftp://render.example.com", Kind::invalidDemoServerURL},
      {"render.example.com", Kind::invalidDemoServerURL},
      {"wss://", Kind::invalidDemoServerURL},
      {"wss:///path", Kind::invalidDemoServerURL},
      {"file:///tmp/x", Kind::invalidDemoServerURL},
      {" wss://render.example.com", Kind::invalidDemoServerURL},
      {"", Kind::invalidDemoServerURL},
  };
  for (const GatewayCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto status = validateDemoServerURL(c.text);
    if (!c.error) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), *c.error);
    }
  }
}

TEST(IsLoopbackHostTest, NamesAndAddressesOfThisMachine) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"[localhost]", true},
      {"app.localhost", true},
      {"a-b.c.LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"[::1]", true},
      {"[0::1]", true},
      {"", false},
      {".localhost", false},
      {"a..localhost", false},
      {"a_b.localhost", false},
      {"localhost.", false},
      {"xlocalhost", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"127.0.0.1.1", false},
      {"0127.0.0.1", false},
      {"127.00.0.1", false},
      {"127.0.0.-1", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"[::1%25lo]", false},
      {"example.com", false},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(isLoopbackHost(host), expected);
  }
}

TEST(RedactedURLStringTest, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@render.example.com:8443/proxy?token=abc&mode=x#frag",
       "https://render.example.com:8443/proxy"},
      {"wss://render.example.com", "wss://render.example.com"},
      {"http://[::1]:9000/ws?k=v", "http://[::1]:9000/ws"},
      {"not a url", "?"},
      {" https://x", "?"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(redactedURLString(input), expected);
  }
}

TEST(AccountKeyTest, PrefixesTheGatewayWithItsByteLength) {
  EXPECT_EQ(accountKey("https://gw.example.com", "me@example.com"),
            "session-v1:22:https://gw.example.com:me@example.com");
  // "ü" is two bytes in UTF-8.
  EXPECT_EQ(accountKey("https://gü.example", "a"), "session-v1:19:https://gü.example:a");
  EXPECT_EQ(accountKey("", ""), "session-v1:0::");
  // Colons cannot make two identities collide.
  EXPECT_NE(accountKey("a:b", "c"), accountKey("a", "b:c"));
}

}  // namespace
}  // namespace vorlane
