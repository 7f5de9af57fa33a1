#include "app/core/config/url_rules.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

std::string_view stripSuffix(std::string_view text, std::string_view suffix) {
  return endsWith(text, suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// A host name made only of letters, digits and hyphens, in non-empty dot-separated labels. Names
// holding anything else (percent escapes, sub-delimiters) are not trusted to reach loopback.
bool isPlainHostName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (const std::string& label : split(name, '.')) {
    if (label.empty()) {
      return false;
    }
    for (const char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) {
        return false;
      }
    }
  }
  return true;
}

// Four decimal parts without leading zeros (a leading zero reads as octal to some resolvers),
// the first exactly 127.
bool isIPv4Loopback(std::string_view host) {
  const std::vector<std::string> parts = split(host, '.');
  if (parts.size() != 4 || parts[0] != "127") {
    return false;
  }
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return false;
    }
    for (const char c : part) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
    if (*parseInt64(part) > 255) {
      return false;
    }
  }
  return true;
}

bool isIPv6Loopback(std::string_view host) {
  if (host.find(':') == std::string_view::npos) {
    return false;
  }
  const std::string text(host);
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
    return false;
  }
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  const std::string lowered = asciiLowercased(host);
  if (lowered == "localhost") {
    return true;
  }
  constexpr std::string_view kLocalhostSuffix = ".localhost";
  if (endsWith(lowered, kLocalhostSuffix)) {
    return isPlainHostName(lowered);
  }
  return isIPv4Loopback(lowered) || isIPv6Loopback(lowered);
}

std::optional<std::string> normalizedGatewayURL(std::string_view text) {
  const std::string trimmedText = trimmed(text);
  if (trimmedText.empty()) {
    return std::nullopt;
  }
  std::optional<Url> url = Url::parse(trimmedText);
  if (!url) {
    return trimmedText;
  }
  if (endsWith(url->path, "/health")) {
    url->path = std::string(stripSuffix(url->path, "/health"));
  } else if (endsWith(url->path, "/ws")) {
    url->path = std::string(stripSuffix(url->path, "/ws"));
  }
  if (url->path == "/") {
    url->path.clear();
  }
  const std::optional<std::string> rebuilt = url->serialized();
  if (!rebuilt) {
    return std::nullopt;
  }
  if (rebuilt->find_first_not_of('/') == std::string::npos) {
    return trimmedText;
  }
  return trimmed(*rebuilt);
}

std::optional<Url> urlComponents(std::string_view text) {
  const std::string trimmedText = trimmed(text);
  if (trimmedText.empty()) {
    return std::nullopt;
  }
  if (const auto normalized = normalizedGatewayURL(trimmedText)) {
    if (auto url = Url::parse(*normalized)) {
      return url;
    }
  }
  return Url::parse(trimmedText);
}

Status<RuntimeConfigError> validateGatewayURL(std::string_view text, std::string_view key) {
  if (text.empty()) {
    return {};
  }
  const std::optional<Url> url = urlComponents(text);
  if (!url || !url->scheme) {
    return fail(RuntimeConfigError::invalidURL(std::string(key)));
  }
  const std::string scheme = asciiLowercased(*url->scheme);
  if (scheme != "http" && scheme != "https") {
    return fail(RuntimeConfigError::invalidURL(std::string(key)));
  }
  // An empty host ("https:///path") names no server either.
  if (!url->host || url->host->empty()) {
    return fail(RuntimeConfigError::invalidURL(std::string(key)));
  }
  if (scheme == "http" && !isLoopbackHost(*url->host)) {
    return fail(RuntimeConfigError::insecureURL(std::string(key)));
  }
  return {};
}

Status<RuntimeConfigError> validateDemoServerURL(std::string_view text) {
  const std::optional<Url> url = Url::parse(text);
  if (!url || !url->scheme) {
    return fail(RuntimeConfigError::invalidDemoServerURL());
  }
  const std::string scheme = asciiLowercased(*url->scheme);
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return fail(RuntimeConfigError::invalidDemoServerURL());
  }
  if (!url->host || url->host->empty()) {
    return fail(RuntimeConfigError::invalidDemoServerURL());
  }
  if ((scheme == "ws" || scheme == "http") && !isLoopbackHost(*url->host)) {
    return fail(RuntimeConfigError::insecureDemoServerURL());
  }
  return {};
}

std::string redactedURLString(std::string_view text) {
  std::optional<Url> url = Url::parse(text);
  if (!url) {
    return "?";
  }
  url->user.reset();
  url->password.reset();
  url->query.reset();
  url->fragment.reset();
  return url->serialized().value_or("?");
}

}  // namespace vorlane
