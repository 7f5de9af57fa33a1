/*
 * Checks the functions that turn a configured server address into a WebSocket URL, into a
 * per-service session URL, and into the list of demo control messages. Each table pairs an input
 * with the expected serialized URL, or with nullopt where the input must be refused. The helper
 * text() flattens the optional Url, so both outcomes compare with one EXPECT_EQ. The rows cover
 * upper-case schemes, surrounding whitespace, credentials, ports, query handling, and refusals of
 * other schemes and of hostless input.
 */
#include "app/remote/wire/render_server_address.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

// Maps an absent Url to nullopt and a present one to its serialized string, so refusals and
// successes compare against the same optional type.
std::optional<std::string> text(const std::optional<Url>& url) {
  if (!url) {
    return std::nullopt;
  }
  return url->serialized();
}

// The rows show that http and ws give ws, https and wss give wss, and the scheme is matched
// case-insensitively. The whole path becomes /ws while any query is kept as written. An unknown
// scheme, a missing scheme, an empty host or a host containing a space yields nullopt.
TEST(WebSocketURL, MapsTheSchemeAndReplacesThePath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://gw.example.com/api/anything?x=1&y", "ws://gw.example.com/ws?x=1&y"},
      {"HTTPS://gw.example.com:8443/health", "wss://gw.example.com:8443/ws"},
      {"  https://gw.example.com/api/ws \n", "wss://gw.example.com/ws"},
      {"wss://render.example.com/deep/path", "wss://render.example.com/ws"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000/ws"},
      {"https://user:pw@gw.example.com/x", "wss://user:pw@gw.example.com/ws"},
      {"ftp://gw.example.com/x", std::nullopt},
      {"gw.example.com/x", std::nullopt},
      {"https:///x", std::nullopt},
      {"", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const auto& [base, expected] : cases) {
    // The loop gives no other trace, so the base is streamed into the failure message to name the
    // failing row.
    EXPECT_EQ(text(webSocketURL(base)), expected) << base;
  }
}

TEST(RemoteSessionURL, BuildsTheDemoServerSessionAddresses) {
  struct Case {
    std::string base;
    ModalServiceName service;
    DemoProMode mode;
    std::optional<std::string> expected;
  };
  // These aliases keep each table row on one or two lines.
  const auto proxy = ModalServiceName::proxy;
  const auto tarvel = ModalServiceName::tarvel;
  const auto classic = DemoProMode::classic;
  const auto quality = DemoProMode::quality;
  // The rows show the following. Trailing slashes are dropped before the service name is appended,
  // so "/a//" gives "/a/tarvel". For proxy, every key spelled exactly "mode" is removed and the
  // new mode is appended; in quality mode info is also removed and info=guard is appended. For
  // tarvel the query is left as written, an empty "?" disappears, and no mode is added.
  // Whitespace-only input, "file" and "ftp" give nullopt.
  const std::vector<Case> cases = {
      {"HTTPS://demo.example.com/", proxy, classic, "wss://demo.example.com/proxy?mode=classic"},
      {"https://d.example/base?mode=quality&info=x&keep=1", proxy, classic,
       "wss://d.example/base/proxy?info=x&keep=1&mode=classic"},
      {"https://d.example/base?mode=quality&info=x&keep=1", proxy, quality,
       "wss://d.example/base/proxy?keep=1&mode=quality&info=guard"},
      {"http://localhost:8000/a//?q=1&mode=x", tarvel, quality,
       "ws://localhost:8000/a/tarvel?q=1&mode=x"},
      {"  wss://d.example  ", tarvel, classic, "wss://d.example/tarvel"},
      {"ws://d.example:81///", proxy, quality, "ws://d.example:81/proxy?mode=quality&info=guard"},
      {"https://d.example/x?", tarvel, classic, "wss://d.example/x/tarvel"},
      {"https://d.example/?Mode=1&mode=a&mode=b", proxy, classic,
       "wss://d.example/proxy?Mode=1&mode=classic"},
      {"word", proxy, classic, std::nullopt},
      {"file:///tmp/x", tarvel, classic, std::nullopt},
      {"ftp://d.example/", proxy, classic, std::nullopt},
      {"", proxy, classic, std::nullopt},
      {"   ", tarvel, classic, std::nullopt},
  };
  for (const auto& testCase : cases) {
    // The service and mode are logged through rawValue so the failing row can be identified.
    EXPECT_EQ(text(remoteSessionURL(testCase.base, testCase.service, testCase.mode)),
              testCase.expected)
        << testCase.base << " " << rawValue(testCase.service) << " " << rawValue(testCase.mode);
  }
}

TEST(DemoControlMessages, OnlyForADemoServerInQualityMode) {
  RuntimeConfig config;
  config.demoServerURL = std::nullopt;
  config.demoProMode = DemoProMode::quality;
  // With no demo server URL, quality mode alone produces nothing.
  EXPECT_TRUE(demoControlMessages(config).empty());

  config.demoServerURL = "wss://demo.example.com";
  config.demoProMode = DemoProMode::classic;
  // A demo server in classic mode produces nothing either.
  EXPECT_TRUE(demoControlMessages(config).empty());

  config.demoProMode = DemoProMode::quality;
  config.demoPaceASAP = false;
  // The head message comes first and pace second, and the vector comparison checks that order;
  // asap carries demoPaceASAP as a JSON boolean.
  EXPECT_EQ(demoControlMessages(config),
            (std::vector<std::string>{R"({"type":"head","on":true})",
                                      R"({"type":"pace","asap":false})"}));
  config.demoPaceASAP = true;
  EXPECT_EQ(
      demoControlMessages(config),
      (std::vector<std::string>{R"({"type":"head","on":true})", R"({"type":"pace","asap":true})"}));
}

}  // namespace
}  // namespace vorlane
