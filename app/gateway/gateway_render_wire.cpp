/*
 * Decodes gateway answers: a ws-token response into access to one named service or into the
 * GatewayAuthError that fits its status, and a video list into summaries. Both refuse the whole
 * body when any field is missing or mistyped, never returning partial data.
 */
#include "app/gateway/gateway_render_wire.h"

#include "app/core/config/url.h"
#include "app/gateway/gateway_json.h"
#include "app/gateway/gateway_wire.h"
#include "platform/base/strings.h"
#include "platform/base/time_format.h"

namespace vorlane {

GatewayResult<ModalWSAccess> parseWSTokenResponse(const http::Response& response,
                                                  ModalServiceName service, WallTime now) {
  // Any 2xx is decoded as success; other statuses map to distinct errors below.
  const int status = response.status;
  if (status >= 200 && status <= 299) {
    auto rejected = [] {
      return fail(GatewayFailure(GatewayAuthError::invalidResponse("invalid ws-token response")));
    };
    std::optional<nlohmann::json> json = gateway_json::parse(response.body);
    if (!json || !json->is_object()) {
      return rejected();
    }
    // All five fields are read before ok is checked, so any one missing field refuses the
    // response.
    bool ok = true;
    const std::string answeredService = gateway_json::requiredString(*json, "service", ok);
    const std::string url = gateway_json::requiredString(*json, "url", ok);
    const std::string token = gateway_json::requiredString(*json, "token", ok);
    const std::string tokenType = gateway_json::requiredString(*json, "token_type", ok);
    const std::string expiresAt = gateway_json::requiredString(*json, "expires_at", ok);
    // The answer must name the service that was asked for; the token type is compared
    // case-insensitively, so "Bearer" passes.
    if (!ok || answeredService != rawValue(service) || asciiLowercased(tokenType) != "bearer" ||
        token.empty()) {
      return rejected();
    }
    std::optional<Url> parsed = Url::parse(url);
    if (!parsed || !parsed->scheme) {
      return rejected();
    }
    const std::string scheme = asciiLowercased(*parsed->scheme);
    // Only an http or https URL with a non-empty host is accepted, and the URL is returned as
    // sent.
    if ((scheme != "http" && scheme != "https") || !parsed->host || parsed->host->empty()) {
      return rejected();
    }
    std::optional<WallTime> expiry = parseIso8601(expiresAt);
    if (!expiry) {
      return fail(GatewayFailure(GatewayAuthError::invalidResponse("invalid expires_at")));
    }
    return ModalWSAccess{service, url, token, *expiry};
  }
  // A 403 without either code, or with no structured detail, falls through to tokenIssueFailed;
  // each code has a default text when the server sends no message.
  if (status == 403) {
    if (auto detail = structuredErrorDetail(response.body)) {
      if (detail->code == "user_not_activated") {
        return fail(GatewayFailure(GatewayAuthError::userNotActivated(
            detail->message.value_or("Your account is pending activation."))));
      }
      if (detail->code == "tarvel_limit_reached") {
        return fail(GatewayFailure(GatewayAuthError::tarvelLimitReached(
            detail->message.value_or("You've used all your free loops."))));
      }
    }
  }
  if (status == 429) {
    return fail(
        GatewayFailure(GatewayAuthError::rateLimited(retryAfterSeconds(response.headers, now))));
  }
  return fail(GatewayFailure(
      GatewayAuthError::tokenIssueFailed(gatewayErrorMessage(response.body, status))));
}

std::optional<std::vector<ModalVideoSummary>> videoListFromBody(const Bytes& body) {
  std::optional<nlohmann::json> json = gateway_json::parse(body);
  if (!json || !json->is_array()) {
    return std::nullopt;
  }
  std::vector<ModalVideoSummary> videos;
  // A non-object element or any bad field discards the whole list, not just that entry.
  videos.reserve(json->size());
  for (const auto& element : *json) {
    if (!element.is_object()) {
      return std::nullopt;
    }
    bool ok = true;
    ModalVideoSummary video;
    video.id = gateway_json::requiredInteger(element, "id", ok);
    video.original_file_name = gateway_json::requiredString(element, "original_file_name", ok);
    video.content_type = gateway_json::requiredString(element, "content_type", ok);
    video.size_bytes = gateway_json::requiredInteger(element, "size_bytes", ok);
    video.uploaded_at = gateway_json::requiredString(element, "uploaded_at", ok);
    if (!ok) {
      return std::nullopt;
    }
    videos.push_back(std::move(video));
  }
  return videos;
}

}  // namespace vorlane
