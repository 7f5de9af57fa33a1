#include "app/core/config/url.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

using Text = std::optional<std::string>;

struct ParsedCase {
  std::string text;
  Text scheme, user, password, host, port;
  std::string path;
  Text query, fragment;
};

TEST(UrlTest, SplitsEveryComponentAndRebuildsTheSameBytes) {
  const std::optional<std::string> none;
  const ParsedCase cases[] = {
      {"https://user:pw@example.com:8443/a/b?x=1&y#frag", "https", "user", "pw", "example.com",
       "8443", "/a/b", "x=1&y", "frag"},
      {"HTTP://Example.COM/%7Euser/%2f", "HTTP", none, none, "Example.COM", none, "/%7Euser/%2f",
       none, none},
      {"http://[::1]:8080/ws", "http", none, none, "[::1]", "8080", "/ws", none, none},
      {"wss://[v1.fe80::a+en1]/", "wss", none, none, "[v1.fe80::a+en1]", none, "/", none, none},
      {"http://h?", "http", none, none, "h", none, "", "", none},
      {"http://h#", "http", none, none, "h", none, "", none, ""},
      {"http://h:/", "http", none, none, "h", "", "/", none, none},
      {"http://@h", "http", "", none, "h", none, "", none, none},
      {"http://:secret@h", "http", "", "secret", "h", none, "", none, none},
      {"http://u:p:q@h", "http", "u", "p:q", "h", none, "", none, none},
      {"file:///etc/settings.txt", "file", none, none, "", none, "/etc/settings.txt", none, none},
      {"mailto:someone@example.com", "mailto", none, none, none, none, "someone@example.com", none,
       none},
      {"localhost:8080", "localhost", none, none, none, none, "8080", none, none},
      {"//host/p?q=a/b?c", none, none, none, "host", none, "/p", "q=a/b?c", none},
      {"/relative/path?q", none, none, none, none, none, "/relative/path", "q", none},
      {"relative/a:b", none, none, none, none, none, "relative/a:b", none, none},
      {"", none, none, none, none, none, "", none, none},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->serialized(), c.text);
  }
}

TEST(UrlTest, RefusesTextsOutsideTheGrammar) {
  const std::string refused[] = {
      "http://exa mple.com",   // space
      " https://example.com",  // untrimmed
      "http://h/a\nb",         // line break
      "http://h/\xC3\xBC",     // non-ASCII byte
      "http://h/%zz",          // bad escape
      "http://h/%4",           // short escape
      "http://h/%",            // lone percent
      "http://h/<x>",          // delimiters outside the grammar
      "http://h/a\"b",         //
      "http://h^/",            //
      "http://h/{x}",          //
      "1http://x",             // scheme must start with a letter
      ":nothing",              // empty scheme
      "ht tp://x",             //
      "http://[::1/x",         // unclosed literal
      "http://[not-an-ip]/",   //
      "http://[::1]x/",        // junk after the literal
      "http://h:99999/",       // port out of range
      "http://h:8a/",          // port not digits
      "http://a@b@c/",         // "@" in the user information
      "http://h/#a#b",         // "#" inside the fragment
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text).has_value());
  }
}

TEST(UrlTest, SerialisationRefusesComponentsThatCannotFormAReference) {
  const auto base = [] { return *Url::parse("https://example.com/a?q#f"); };

  Url relativePathAfterHost = base();
  relativePathAfterHost.path = "a";
  EXPECT_FALSE(relativePathAfterHost.serialized());

  Url portWithoutHost = base();
  portWithoutHost.host.reset();
  portWithoutHost.port = "80";
  EXPECT_FALSE(portWithoutHost.serialized());

  Url userWithoutHost = base();
  userWithoutHost.host.reset();
  userWithoutHost.user = "me";
  EXPECT_FALSE(userWithoutHost.serialized());

  Url doubleSlashWithoutHost = base();
  doubleSlashWithoutHost.host.reset();
  doubleSlashWithoutHost.path = "//x";
  EXPECT_FALSE(doubleSlashWithoutHost.serialized());

  Url colonInFirstSegment;
  colonInFirstSegment.path = "a:b";
  EXPECT_FALSE(colonInFirstSegment.serialized());

  Url spaceInPath = base();
  spaceInPath.path = "/a b";
  EXPECT_FALSE(spaceInPath.serialized());

  Url newlineInQuery = base();
  newlineInQuery.query = "a\r\nb";
  EXPECT_FALSE(newlineInQuery.serialized());

  Url colonInUser = base();
  colonInUser.user = "a:b";
  EXPECT_FALSE(colonInUser.serialized());

  Url slashInHost = base();
  slashInHost.host = "evil.com/x";
  EXPECT_FALSE(slashInHost.serialized());

  Url badScheme = base();
  badScheme.scheme = "1x";
  EXPECT_FALSE(badScheme.serialized());
}

TEST(UrlTest, ChangedComponentsSerialiseAndReadBack) {
  Url url = *Url::parse("HTTPS://u:p@Example.com:8443/api/ws?token=a%20b#top");
  url.user.reset();
  url.password.reset();
  url.path = "/ws";
  url.fragment.reset();
  const auto text = url.serialized();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "HTTPS://Example.com:8443/ws?token=a%20b");
  EXPECT_EQ(Url::parse(*text), url);
}

TEST(UrlTest, PortNumberAndBracketlessHost) {
  EXPECT_EQ(Url::parse("http://[::1]:8080")->portNumber(), 8080);
  EXPECT_EQ(Url::parse("http://[::1]:8080")->hostWithoutBrackets(), "::1");
  EXPECT_EQ(Url::parse("http://h:65535")->portNumber(), 65535);
  EXPECT_EQ(Url::parse("http://h:/")->portNumber(), std::nullopt);
  EXPECT_EQ(Url::parse("http://h")->portNumber(), std::nullopt);
  EXPECT_EQ(Url::parse("http://Example.com")->hostWithoutBrackets(), "Example.com");
  EXPECT_EQ(Url::parse("mailto:x")->hostWithoutBrackets(), std::nullopt);
}

TEST(UrlTest, QueryItemsSplitAtAmpersandsAndFirstEquals) {
  const std::vector<UrlQueryItem> items = splitUrlQuery("mode=classic&info&x=a=b&&=v");
  const std::vector<UrlQueryItem> expected = {
      {"mode", "classic"}, {"info", std::nullopt}, {"x", "a=b"}, {"", std::nullopt}, {"", "v"}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(joinUrlQuery(items), "mode=classic&info&x=a=b&&=v");
  EXPECT_TRUE(splitUrlQuery("").empty());
  EXPECT_EQ(joinUrlQuery({}), std::nullopt);
  EXPECT_EQ(joinUrlQuery({{"mode", ""}}), "mode=");
}

}  // namespace
}  // namespace vorlane
