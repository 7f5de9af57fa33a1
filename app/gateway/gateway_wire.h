#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/stores/user_profile_store.h"
#include "app/gateway/gateway_auth_error.h"
#include "app/gateway/gateway_session.h"
#include "platform/base/bytes.h"
#include "platform/dispatch/clock.h"
#include "platform/net/http/http_types.h"

// The gateway's wire format: request bodies, answers, error bodies and the status mappings that
// several endpoints share.
namespace vorlane {

namespace gateway_paths {
inline constexpr std::string_view kSignUp = "/api/v1/auth/sign-up";
inline constexpr std::string_view kSignIn = "/api/v1/auth/sign-in";
inline constexpr std::string_view kMe = "/api/v1/auth/me";
inline constexpr std::string_view kGoogle = "/api/v1/auth/oauth/google";
inline constexpr std::string_view kRefresh = "/api/v1/internal/auth/session/refresh";
inline constexpr std::string_view kWsToken = "/api/v1/modal-auth/ws-token";
inline constexpr std::string_view kTarvelWaitlist = "/api/v1/tarvel-waitlist";
inline constexpr std::string_view kVideos = "/api/v1/videos";
inline constexpr std::string_view kSignOut = "/api/v1/auth/sign-out";
}  // namespace gateway_paths

// The gateway's answer to one upload; equal when all five fields are equal. The members carry
// the JSON keys' names, like ModalVideoSummary's.
struct UploadedVideoSummary {
  int64_t id = 0;
  std::string original_file_name;
  std::string content_type;
  int64_t size_bytes = 0;
  std::string uploaded_at;

  bool operator==(const UploadedVideoSummary&) const = default;
};

// The user object of sign-up, "me" and the Google exchange as a profile {id, email as received,
// first_name, last_name}; invalidResponse "invalid profile response" for a body that is not
// such an object or whose e-mail is empty.
GatewayResult<UserProfile> userProfileFromBody(const Bytes& body);

// The body of one upload; none when it is not an object with the five keys.
std::optional<UploadedVideoSummary> uploadedVideoSummaryFromBody(const Bytes& body);

// A flat JSON object of strings, compactly encoded.
Bytes jsonBody(const std::map<std::string, std::string>& members);

// `detail` of the structured error body {"detail": {"code", "message"}}, each optional; none when
// the body does not decode as one or has no detail.
struct GatewayStructuredErrorDetail {
  std::optional<std::string> code;
  std::optional<std::string> message;
};
std::optional<GatewayStructuredErrorDetail> structuredErrorDetail(const Bytes& body);

// The `message` of the plain error body {"message", "detail"} (both optional strings); none when
// the body does not decode as one or carries no message.
std::optional<std::string> plainErrorMessage(const Bytes& body);

// The message of an error answer: the structured detail's message, else the plain body's
// message, else its detail, else the validation body's "msg" texts joined by "; ", else the
// status code's text.
std::string gatewayErrorMessage(const Bytes& body, int status);

// Lower-case reason text of a status code ("not found"), with class texts for unknown codes.
std::string localizedStatusText(int status);

// The secrets of one exchange, in order: the bearer token of the request's Authorization
// header, the "code", "code_verifier" and "password" of a flat JSON request body, and the held
// access, refresh and front tokens. Empty ones are dropped.
std::vector<std::string> exchangeSecrets(const http::Request& request,
                                         const std::optional<GatewaySessionTokens>& tokens);

// The error body with every secret replaced by "<redacted>" in every string value; member names,
// numbers, Booleans and nulls are kept. A body that is not a JSON object or array becomes empty.
Bytes redactedErrorBody(const Bytes& body, const std::vector<std::string>& secrets);

// Retry-After as whole seconds: a decimal number (negative gives 0), else an HTTP date
// ("Wed, 21 Oct 2015 07:28:00 GMT") as seconds from `now`, rounded up, past dates giving 0.
// None when absent or unreadable.
std::optional<int64_t> retryAfterSeconds(const http::HeaderFields& headers, WallTime now);

// The standard mapping of a status that is not success: 409 with code
// "email_registered_with_other_method" → emailRegisteredWithOtherMethod; 429 → rateLimited;
// 401 → invalidCredentials; else invalidResponse with the error message.
GatewayAuthError standardStatusError(const http::Response& response, WallTime now);

// Sign-up: 409 → emailRegisteredWithOtherMethod for that code, else emailAlreadyInUse; 429 →
// rateLimited; 401 → invalidCredentials; 400/422 mentioning "password" → weakPassword; else
// invalidResponse.
GatewayAuthError signUpStatusError(const http::Response& response, WallTime now);

// The Google exchange: 409 with that code → emailRegisteredWithOtherMethod; 429 → rateLimited;
// anything else, 401 included → invalidResponse.
GatewayAuthError googleStatusError(const http::Response& response, WallTime now);

// The file name or content type made safe for a part header line: every control character
// (C0, DEL, C1) and every invalid UTF-8 byte becomes "_"; in the file name also every double
// quote.
std::string sanitizedPartHeaderValue(std::string_view text, bool isFileName);

// The upload body: one part "file" with the file name and content type, then the content.
Bytes multipartBody(std::string_view boundary, std::string_view fileName,
                    std::string_view contentType, const Bytes& content);

}  // namespace vorlane
