#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

// One URI reference split into its components, each kept exactly as written (percent escapes
// stay encoded, case is kept), so that parse → components → serialized() gives back the same
// bytes. The parser follows RFC 3986 strictly: characters outside a component's grammar (spaces,
// control characters, non-ASCII bytes, stray "%") make the whole text refused.
//
// An absent component differs from an empty one: "http://h?" has an empty query, "http://h" none;
// "http:///p" has an empty host, "mailto:x" none (no authority at all).
struct Url {
  std::optional<std::string> scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Present exactly when the reference has an authority ("//..."). IPv6 literals keep their
  // brackets ("[::1]").
  std::optional<std::string> host;
  // The digits after the host's ":" (may be empty, as in "http://h:/").
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Splits the text; none when the text is not a valid URI reference.
  static std::optional<Url> parse(std::string_view text);

  // The text of the components; none when they do not form a valid URI reference (a component
  // holding characters its grammar refuses, credentials or a port without a host, a path that
  // does not start with "/" after a host, ...).
  std::optional<std::string> serialized() const;

  // The port as a number, none when absent or empty.
  std::optional<uint16_t> portNumber() const;

  // The host without the brackets of an IPv6 literal; none without an authority.
  std::optional<std::string> hostWithoutBrackets() const;

  bool operator==(const Url&) const = default;
};

// One "name=value" piece of a query, still percent-encoded. A piece without "=" has no value.
struct UrlQueryItem {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const UrlQueryItem&) const = default;
};

// Splits a query at "&" and each piece at its first "="; an empty query has no items.
std::vector<UrlQueryItem> splitUrlQuery(std::string_view query);

// The inverse of splitUrlQuery; none for no items (so the caller can leave the query out).
std::optional<std::string> joinUrlQuery(const std::vector<UrlQueryItem>& items);

}  // namespace vorlane
