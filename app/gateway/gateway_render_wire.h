#pragma once

#include <optional>
#include <vector>

#include "app/gateway/gateway_auth_error.h"
#include "app/gateway/gateway_types.h"
#include "app/remote/wire/modal_video_summary.h"
#include "platform/net/http/http_types.h"

// The gateway's answers about render servers and proxy videos.
namespace vorlane {

// The answer to a render-server token request for `service`:
// - 2xx: {"service", "url", "token", "token_type", "expires_at"}, all strings; the service must
//   be the one asked for, the token type "bearer" in any case, the token not empty, the url an
//   http(s) URL with a host (else invalidResponse "invalid ws-token response"), and expires_at
//   an ISO 8601 date-time with a zone, with or without fractional seconds (else invalidResponse
//   "invalid expires_at");
// - 403 with code "user_not_activated" / "tarvel_limit_reached": userNotActivated /
//   tarvelLimitReached with the gateway's message or the built-in one;
// - 429: rateLimited; anything else: tokenIssueFailed with the error message.
GatewayResult<ModalWSAccess> parseWSTokenResponse(const http::Response& response,
                                                  ModalServiceName service, WallTime now);

// A JSON array of video summaries (every element needs all five keys); none otherwise.
std::optional<std::vector<ModalVideoSummary>> videoListFromBody(const Bytes& body);

}  // namespace vorlane
