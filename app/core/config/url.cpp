/*
 * Splits URI references into components and rebuilds them, checking each component against its
 * character grammar. Url::parse first refuses whitespace, control and non-ASCII bytes, then peels
 * the text apart: fragment at the first "#", query at the first remaining "?", scheme before a
 * colon that precedes any slash, authority after "//", and the rest as the path. serialized()
 * repeats the component checks in reverse and also refuses combinations that would read back
 * differently. The anonymous-namespace predicates serve both directions, so each component text
 * parse stores passes the same check in serialized(). Query text is split and joined separately by
 * splitUrlQuery and joinUrlQuery.
 */
#include "app/core/config/url.h"

#include <arpa/inet.h>

#include "platform/base/numbers.h"

namespace vorlane {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True when every character is unreserved, a sub-delimiter, one of `extra`, or part of a
// well-formed percent escape.
bool matchesComponent(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two hex digits after "%": for "%4" at the end, i + 2 equals the size and
      // the text is refused; for "%41" the loop skips past both digits.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

bool isValidScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) {
    return false;
  }
  for (const char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool isValidPath(std::string_view text) {
  return matchesComponent(text, ":@/");
}
bool isValidQueryOrFragment(std::string_view text) {
  return matchesComponent(text, ":@/?");
}
bool isValidUser(std::string_view text) {
  return matchesComponent(text, "");
}
// A password may hold further colons; only the first ":" of the user info separates it from the
// user.
bool isValidPassword(std::string_view text) {
  return matchesComponent(text, ":");
}
bool isValidRegName(std::string_view text) {
  return matchesComponent(text, "");
}

// Digits are checked first, so parseInt64 only sees decimal text; an empty port passes, and
// otherwise at most five digits with a value up to 65535 pass, so "00080" is accepted as 80 and
// "65536" is refused.
bool isValidPort(std::string_view text) {
  for (const char c : text) {
    if (!isDigit(c)) {
      return false;
    }
  }
  if (text.empty()) {
    return true;
  }
  const auto value = parseInt64(text);
  return text.size() <= 5 && value && *value <= 65535;
}

// "[" IPv6address "]" or "[" IPvFuture "]".
bool isValidIPLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    return false;
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  // IPvFuture is "v", at least one hex digit, ".", then at least one unreserved, sub-delimiter or
  // ":" character; the "dot < 2" test refuses "v.x", which has no hex digit.
  if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
    const size_t dot = inner.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inner.size()) {
      return false;
    }
    for (const char c : inner.substr(1, dot - 1)) {
      if (!isHexDigit(c)) {
        return false;
      }
    }
    for (const char c : inner.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') {
        return false;
      }
    }
    return true;
  }
  // Anything else between the brackets must be an IPv6 address inet_pton accepts; the copy gives
  // it the NUL-terminated string it needs.
  const std::string address(inner);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isValidHost(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    return isValidIPLiteral(text);
  }
  return isValidRegName(text);
}

// The first path segment of a reference without scheme and authority must not hold ":", or it
// would read as a scheme.
bool firstSegmentHasColon(std::string_view path) {
  // Example: for "a:b/c" the first segment is "a:b", so this is true; for "a/b:c" it is false.
  const std::string_view first = path.substr(0, path.find('/'));
  return first.find(':') != std::string_view::npos;
}

bool parseAuthority(std::string_view authority, Url& url) {
  // The last "@" ends the user info; since neither user nor password may hold "@", an earlier one
  // makes the authority refused, as in "a@b@h".
  const size_t at = authority.rfind('@');
  std::string_view hostAndPort = authority;
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    hostAndPort = authority.substr(at + 1);
    const size_t colon = userInfo.find(':');
    const std::string_view user = userInfo.substr(0, colon);
    if (!isValidUser(user)) {
      return false;
    }
    url.user = std::string(user);
    if (colon != std::string_view::npos) {
      const std::string_view password = userInfo.substr(colon + 1);
      if (!isValidPassword(password)) {
        return false;
      }
      url.password = std::string(password);
    }
  }
  std::string_view host;
  std::optional<std::string_view> port;
  // A bracketed host ends at the first "]" and may only be followed by ":" and a port, so "[::1]x"
  // is refused and "[::1]:8080" gives port "8080".
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    const size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = hostAndPort.substr(0, close + 1);
    const std::string_view rest = hostAndPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
    }
  } else {
    // For a name host the first ":" starts the port: "h:80" gives host "h" and port "80", and "h:"
    // gives an empty port.
    const size_t colon = hostAndPort.find(':');
    host = hostAndPort.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = hostAndPort.substr(colon + 1);
    }
  }
  if (!isValidHost(host)) {
    return false;
  }
  url.host = std::string(host);
  if (port) {
    if (!isValidPort(*port)) {
      return false;
    }
    url.port = std::string(*port);
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Checked before any splitting, so every later test sees only printable ASCII: bytes up to 0x20
  // are space and control characters, 0x7F and above are DEL and non-ASCII.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      return std::nullopt;
    }
  }
  Url url;
  std::string_view rest = text;
  // The fragment is cut first so that a "?" inside it stays in the fragment: "p#a?b" has fragment
  // "a?b" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isValidQueryOrFragment(fragment)) {
      return std::nullopt;
    }
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isValidQueryOrFragment(query)) {
      return std::nullopt;
    }
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }
  // A colon ends a scheme only before the first slash: "x:y" gets scheme "x", while "a/b:c" stays
  // a relative path; an invalid scheme such as "1x:y" refuses the whole text rather than reading
  // as a path.
  const size_t colon = rest.find(':');
  const size_t slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (!isValidScheme(scheme)) {
      return std::nullopt;
    }
    url.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find('/');
    if (!parseAuthority(rest.substr(0, end), url)) {
      return std::nullopt;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!isValidPath(rest)) {
    return std::nullopt;
  }
  url.path = std::string(rest);
  return url;
}

std::optional<std::string> Url::serialized() const {
  std::string text;
  if (scheme) {
    if (!isValidScheme(*scheme)) {
      return std::nullopt;
    }
    text += *scheme;
    text += ':';
  }
  if (host) {
    text += "//";
    // Credentials are only written with a host; a password without a user follows an empty user,
    // as ":pw@".
    if (user || password) {
      const std::string_view userText = user ? std::string_view(*user) : std::string_view();
      if (!isValidUser(userText)) {
        return std::nullopt;
      }
      text += userText;
      if (password) {
        if (!isValidPassword(*password)) {
          return std::nullopt;
        }
        text += ':';
        text += *password;
      }
      text += '@';
    }
    if (!isValidHost(*host)) {
      return std::nullopt;
    }
    text += *host;
    if (port) {
      if (!isValidPort(*port)) {
        return std::nullopt;
      }
      text += ':';
      text += *port;
    }
    // After an authority the path must be empty or start with "/", or it would run into the host
    // or port when read back.
    if (!path.empty() && path.front() != '/') {
      return std::nullopt;
    }
  } else {
    if (user || password || port) {
      return std::nullopt;
    }
    // Without an authority, a path starting "//" would read back as one.
    if (path.substr(0, 2) == "//") {
      return std::nullopt;
    }
    if (!scheme && firstSegmentHasColon(path)) {
      return std::nullopt;
    }
  }
  if (!isValidPath(path)) {
    return std::nullopt;
  }
  text += path;
  if (query) {
    if (!isValidQueryOrFragment(*query)) {
      return std::nullopt;
    }
    text += '?';
    text += *query;
  }
  if (fragment) {
    if (!isValidQueryOrFragment(*fragment)) {
      return std::nullopt;
    }
    text += '#';
    text += *fragment;
  }
  return text;
}

// isValidPort has already checked digits and range, so the dereference and the 16-bit cast hold;
// an empty port reads as none.
std::optional<uint16_t> Url::portNumber() const {
  if (!port || port->empty() || !isValidPort(*port)) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(*parseInt64(*port));
}

std::optional<std::string> Url::hostWithoutBrackets() const {
  if (!host) {
    return std::nullopt;
  }
  // Only a host wrapped in a pair of brackets loses them: "[::1]" gives "::1", and a name comes
  // back unchanged.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    return host->substr(1, host->size() - 2);
  }
  return host;
}

// Each "&" ends one piece, so "a=1&&b" gives ("a", "1"), ("", none), ("b", none) and a trailing
// "&" adds an empty item; only the first "=" splits, so "a=b=c" has value "b=c".
std::vector<UrlQueryItem> splitUrlQuery(std::string_view query) {
  std::vector<UrlQueryItem> items;
  if (query.empty()) {
    return items;
  }
  size_t start = 0;
  while (true) {
    const size_t end = query.find('&', start);
    const std::string_view piece =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    UrlQueryItem item;
    const size_t equals = piece.find('=');
    item.name = std::string(piece.substr(0, equals));
    if (equals != std::string_view::npos) {
      item.value = std::string(piece.substr(equals + 1));
    }
    items.push_back(std::move(item));
    if (end == std::string_view::npos) {
      return items;
    }
    start = end + 1;
  }
}

// Items are written in order, joined by "&", with "=" only for items that have a value; nothing is
// escaped here, so names and values must already be encoded.
std::optional<std::string> joinUrlQuery(const std::vector<UrlQueryItem>& items) {
  if (items.empty()) {
    return std::nullopt;
  }
  std::string query;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      query += '&';
    }
    query += items[i].name;
    if (items[i].value) {
      query += '=';
      query += *items[i].value;
    }
  }
  return query;
}

}  // namespace vorlane
