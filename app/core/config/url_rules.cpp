/*
 * Normalises and checks gateway and render-server addresses on top of Url. normalizedGatewayURL
 * trims the text and strips a trailing health or WebSocket path, urlComponents parses that result
 * with the trimmed text as fallback, and validateGatewayURL checks the components urlComponents
 * returns. validateDemoServerURL parses its text exactly as given. redactedURLString rebuilds an
 * address without credentials, query and fragment.
 */
#include "app/core/config/url_rules.h"

#include "platform/base/strings.h"

namespace vorlane {

namespace {

std::string_view stripSuffix(std::string_view text, std::string_view suffix) {
  return endsWith(text, suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

}  // namespace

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
  // A rebuilt text that is empty or only slashes, as from a bare "/health", is not returned; the
  // trimmed input comes back instead.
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
  // Parsing the normalised text gives components without the stripped suffix; if that fails, the
  // trimmed text is parsed as written.
  if (const auto normalized = normalizedGatewayURL(trimmedText)) {
    if (auto url = Url::parse(*normalized)) {
      return url;
    }
  }
  return Url::parse(trimmedText);
}

Status<RuntimeConfigError> validateGatewayURL(std::string_view text, std::string_view key) {
  // Only an exactly empty text means no gateway; a text of spaces trims to blank, urlComponents
  // returns none, and it fails as invalidURL.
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
  // Only these four are dropped; scheme, host, port and path stay, and a rebuild that fails still
  // gives "?".
  url->user.reset();
  url->password.reset();
  url->query.reset();
  url->fragment.reset();
  return url->serialized().value_or("?");
}

}  // namespace vorlane
