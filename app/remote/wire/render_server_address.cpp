/*
 * Builds render-server WebSocket addresses from configured base texts, and the control texts for a
 * demo server. Both address builders map the scheme through webSocketScheme, require a non-empty
 * host and return an address only if it serializes. webSocketURL goes through urlComponents and
 * replaces the path with "/ws". remoteSessionURL parses the trimmed base itself, appends a service
 * path and, for proxy, rewrites the query.
 */
#include "app/remote/wire/render_server_address.h"

#include <algorithm>

#include "app/core/config/url_rules.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

// http and ws become ws, https and wss become wss; anything else has no WebSocket form.
std::optional<std::string> webSocketScheme(const std::optional<std::string>& scheme) {
  if (!scheme) {
    return std::nullopt;
  }
  // The match ignores case, so "HTTPS" maps to wss.
  const std::string lowered = asciiLowercased(*scheme);
  if (lowered == "http" || lowered == "ws") {
    return "ws";
  }
  if (lowered == "https" || lowered == "wss") {
    return "wss";
  }
  return std::nullopt;
}

bool hasHost(const Url& url) {
  return url.host && !url.host->empty();
}

std::optional<Url> ifSerializable(Url url) {
  if (!url.serialized()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace

std::optional<Url> webSocketURL(std::string_view base) {
  std::optional<Url> url = urlComponents(base);
  if (!url) {
    return std::nullopt;
  }
  url->path = "/ws";
  const auto scheme = webSocketScheme(url->scheme);
  // Without a host there is nothing to connect to; the caller reports the address as invalid.
  if (!scheme || !hasHost(*url)) {
    return std::nullopt;
  }
  url->scheme = *scheme;
  return ifSerializable(std::move(*url));
}

std::optional<Url> remoteSessionURL(std::string_view base, ModalServiceName service,
                                    DemoProMode proMode) {
  std::optional<Url> url = Url::parse(trimmed(base));
  if (!url || !hasHost(*url)) {
    return std::nullopt;
  }
  const auto scheme = webSocketScheme(url->scheme);
  if (!scheme) {
    return std::nullopt;
  }
  url->scheme = *scheme;
  while (!url->path.empty() && url->path.back() == '/') {
    url->path.pop_back();
  }
  std::vector<UrlQueryItem> items =
      url->query ? splitUrlQuery(*url->query) : std::vector<UrlQueryItem>{};
  switch (service) {
    case ModalServiceName::tarvel:
      url->path += "/tarvel";
      break;
    case ModalServiceName::proxy: {
      url->path += "/proxy";
      const auto named = [](std::string_view name) {
        return [name](const UrlQueryItem& item) { return item.name == name; };
      };
      // Erasing before pushing leaves exactly one mode item, at the end. For example, query
      // "mode=x&k=1" becomes "k=1&mode=quality".
      std::erase_if(items, named("mode"));
      items.push_back({"mode", std::string(rawValue(proMode))});
      if (proMode == DemoProMode::quality) {
        // The same erase-then-append leaves one info item after mode, so a base query "info=a"
        // ends as "mode=quality&info=guard".
        std::erase_if(items, named("info"));
        items.push_back({"info", "guard"});
      }
      break;
    }
  }
  url->query = joinUrlQuery(items);
  return ifSerializable(std::move(*url));
}

std::vector<std::string> demoControlMessages(const RuntimeConfig& config) {
  // An empty demo address counts as none, so only a non-empty address in quality mode gets the two
  // texts.
  if (!config.demoServerURL || config.demoServerURL->empty() ||
      config.demoProMode != DemoProMode::quality) {
    return {};
  }
  return {
      R"({"type":"head","on":true})",
      std::string(R"({"type":"pace","asap":)") + (config.demoPaceASAP ? "true" : "false") + "}",
  };
}

}  // namespace vorlane
