// Authorized requests: the refresh-and-retry wrapper, the profile, render-server tokens, the Loop
// waitlist and proxy videos.

#include "app/core/config/built_in_addresses.h"
#include "app/core/config/url_rules.h"
#include "app/gateway/gateway_auth_client.h"
#include "app/gateway/gateway_auth_client_internal.h"
#include "app/gateway/gateway_render_wire.h"
#include "app/remote/wire/render_server_address.h"
#include "platform/base/strings.h"
#include "platform/crypto/crypto.h"

namespace vorlane {

using namespace gateway_internal;

namespace {

GatewayFailure cancelled() {
  return GatewayFailure::cancelled();
}
GatewayFailure sessionExpired() {
  return GatewayFailure(GatewayAuthError::sessionExpired());
}

// The plain error body that marks a 401 worth one refresh-and-retry. A 401 with any other body
// ends the session at once.
constexpr std::string_view kTryRefreshToken = "try refresh token";

}  // namespace

// Sends one authorized request through the following steps. It adopts the identity, then asks
// accessTokenOnQueue for a token. It builds the request with makeRequest and sends it. On a 401 it
// either ends the session or retries once through retryAuthorized. The generation read below
// travels into every callback and is checked by proceeds or stillCurrent before each step.
// makeRequest runs again for the retry, so it must build a complete request from any token it is
// given.
void GatewayAuthClient::performAuthorized(const GatewaySessionIdentity& identity,
                                          std::optional<std::string> email,
                                          RequestBuilder makeRequest, const Op& op,
                                          Next<http::Response> next) {
  VORLANE_ASSERT_ON(*queue_);
  if (auto adopted = adoptIdentity(identity); !adopted.ok()) {
    next(fail(adopted.error()));
    return;
  }
  // A snapshot of the epoch. Each later step compares against it, so work begun under an older
  // epoch stops instead of going on.
  const uint64_t generation = epochValue();
  accessTokenOnQueue(
      identity, email, op,
      [this, identity, generation, makeRequest, op, next](GatewayResult<std::string> token) {
        if (!proceeds(token, op, generation, next)) {
          return;
        }
        // A copy of the token sent, kept so that the 401 path can tell whether tokens_ already
        // holds a different one.
        const std::string sentToken = token.value();
        perform(makeRequest(sentToken), op,
                [this, identity, generation, makeRequest, op, sentToken,
                 next](GatewayResult<http::Response> answer) {
                  if (!proceeds(answer, op, generation, next)) {
                    return;
                  }
                  // Every non-401 status, errors included, is passed through unchanged for the
                  // caller to interpret.
                  if (answer.value().status != 401) {
                    next(std::move(answer));
                    return;
                  }
                  // The body must equal kTryRefreshToken exactly. Otherwise the session for this
                  // gateway and e-mail is ended and sessionExpired is reported.
                  if (plainErrorMessage(answer.value().body) != kTryRefreshToken) {
                    endSession(identity.gateway, identity.email);
                    next(fail(sessionExpired()));
                    return;
                  }
                  // Another operation may already hold a newer token.
                  if (tokens_ && tokens_->accessToken != sentToken &&
                      remaining(tokens_->accessExpiresAt) > kReuseMargin) {
                    // The newer token is used only while it has more than kReuseMargin left, so no
                    // refresh request is made.
                    retryAuthorized(identity, generation, makeRequest, tokens_->accessToken, op,
                                    next);
                    return;
                  }
                  // Otherwise recoverAccessToken is called with no e-mail and its failure is
                  // forwarded unchanged. On success the request is retried exactly once with the
                  // renewed token.
                  recoverAccessToken(identity, std::nullopt,
                                     [this, identity, generation, makeRequest, op,
                                      next](GatewayResult<std::string> renewed) {
                                       if (!renewed.ok()) {
                                         next(fail(renewed.error()));
                                         return;
                                       }
                                       retryAuthorized(identity, generation, makeRequest,
                                                       renewed.value(), op, next);
                                     });
                });
      });
}

// The single second attempt. Any 401 here ends the session, whatever the body says, so a
// refresh-and-retry cycle cannot repeat.
void GatewayAuthClient::retryAuthorized(const GatewaySessionIdentity& identity, uint64_t generation,
                                        const RequestBuilder& makeRequest, const std::string& token,
                                        const Op& op, Next<http::Response> next) {
  // The refresh may have taken time, so cancellation and the epoch are checked again before
  // sending.
  if (!stillCurrent(op, generation)) {
    next(fail(cancelled()));
    return;
  }
  perform(makeRequest(token), op,
          [this, identity, generation, op, next](GatewayResult<http::Response> answer) {
            if (!proceeds(answer, op, generation, next)) {
              return;
            }
            if (answer.value().status == 401) {
              endSession(identity.gateway, identity.email);
              next(fail(sessionExpired()));
              return;
            }
            next(std::move(answer));
          });
}

void GatewayAuthClient::refreshProfileOnQueue(const std::string& gatewayURL, const Op& op,
                                              Next<UserProfile> done) {
  // Must run on the client's queue, like performAuthorized and wsAccess.
  VORLANE_ASSERT_ON(*queue_);
  auto cached = profileStore_->load();
  // The e-mail for the identity comes only from the cached profile. Without one, the call fails
  // with missingGatewayEmail before any request is made.
  if (!cached) {
    done(fail(GatewayFailure(GatewayAuthError::missingGatewayEmail())));
    return;
  }
  auto made = GatewaySessionIdentity::make(gatewayURL, cached->email);
  if (!made.ok()) {
    done(fail(made.error()));
    return;
  }
  const GatewaySessionIdentity identity = made.value();
  // The identity is adopted before the generation is read, so the snapshot is the epoch value
  // after adoption.
  if (auto adopted = adoptIdentity(identity); !adopted.ok()) {
    done(fail(adopted.error()));
    return;
  }
  const uint64_t generation = epochValue();
  const std::string base = identity.gateway;
  performAuthorized(
      identity, cached->email,
      [base](const std::string& token) {
        return gatewayRequest(http::Method::get, base, gateway_paths::kMe, token, std::nullopt);
      },
      op,
      [this, identity, generation, op, done](GatewayResult<http::Response> answer) {
        if (!answer.ok()) {
          done(fail(answer.error()));
          return;
        }
        const http::Response& response = answer.value();
        // Only exactly 200 is accepted. Every other status becomes standardStatusError, evaluated
        // at the current time.
        if (response.status != 200) {
          done(fail(GatewayFailure(standardStatusError(response, now()))));
          return;
        }
        auto profile = accountProfileFromBody(response.body, identity);
        if (!profile.ok()) {
          done(fail(profile.error()));
          return;
        }
        {
          // The cancellation check and the save happen under the mutex that guards epoch_.value_.
          // A profile therefore cannot be saved after the epoch has moved past this generation.
          std::lock_guard lock(epoch_.mutex_);
          if (op->isCancelled() || epoch_.value_ != generation) {
            done(fail(cancelled()));
            return;
          }
          // The store does not notify here. The change is posted just below, once the lock has
          // been released.
          profileStore_->save(profile.value(), /*notify=*/false);
        }
        postProfileDidChange();
        done(profile.value());
      });
}

// Resolves the websocket address and token for a service. The proxy service requires proEnabled. A
// demo server URL skips the gateway and returns an empty token. Otherwise wsAccess supplies the
// access, and its URL, or the built-in old proxy address, must form a websocket URL that is wss or
// on a loopback host.
GatewayOperation GatewayAuthClient::webSocketEndpoint(
    ModalServiceName service, RuntimeConfig config, std::shared_ptr<Executor> replyOn,
    GatewayCallback<WebSocketEndpoint> completion) {
  return start<WebSocketEndpoint>(
      std::move(replyOn), std::move(completion),
      [service, config = std::move(config)](GatewayAuthClient& self, const Op& op,
                                            Next<WebSocketEndpoint> done) {
        if (service == ModalServiceName::proxy && !self.capabilities_.proEnabled) {
          done(fail(GatewayFailure(GatewayAuthError::featureUnavailable())));
          return;
        }
        // The demo path makes no token request; the endpoint carries an empty token.
        if (config.demoServerURL) {
          auto url = remoteSessionURL(*config.demoServerURL, service, config.demoProMode);
          std::optional<std::string> text = url ? url->serialized() : std::nullopt;
          if (!text) {
            done(
                fail(GatewayFailure(GatewayAuthError::invalidResponse("invalid demo server URL"))));
            return;
          }
          done(WebSocketEndpoint{*text, ""});
          return;
        }
        // usesOldProxy takes effect only for the proxy service.
        const bool oldProxy = service == ModalServiceName::proxy && config.usesOldProxy;
        self.wsAccess(
            service, config, op, [service, oldProxy, done](GatewayResult<ModalWSAccess> access) {
              if (!access.ok()) {
                done(fail(access.error()));
                return;
              }
              // With the old proxy, only the address is replaced. The token still comes from the
              // gateway's answer.
              const std::string address =
                  oldProxy ? std::string(builtInOldProxyServerURL()) : access.value().url;
              auto url = webSocketURL(address);
              std::optional<std::string> text = url ? url->serialized() : std::nullopt;
              if (!text) {
                done(fail(GatewayFailure(
                    GatewayAuthError::invalidResponse("invalid " + std::string(rawValue(service)) +
                                                      " websocket URL for " + address))));
                return;
              }
              // The token must not travel in clear text off this computer.
              if (asciiLowercased(url->scheme.value_or("")) != "wss" &&
                  !isLoopbackHost(url->host.value_or(""))) {
                done(fail(GatewayFailure(GatewayAuthError::tokenIssueFailed(
                    "the render server address is not secure"))));
                return;
              }
              done(WebSocketEndpoint{*text, access.value().token});
            });
      });
}

// Returns a render-server access for the service. A cached one is used while it has more than
// kReuseMargin left. Otherwise the client POSTs the service name to kWsToken, validates the answer
// with parseWSTokenResponse, and caches the result under the epoch lock.
void GatewayAuthClient::wsAccess(ModalServiceName service, const RuntimeConfig& config,
                                 const Op& op, Next<ModalWSAccess> next) {
  VORLANE_ASSERT_ON(*queue_);
  auto made = GatewaySessionIdentity::make(config.gatewayURL, config.gatewayEmail);
  if (!made.ok()) {
    next(fail(made.error()));
    return;
  }
  const GatewaySessionIdentity identity = made.value();
  if (auto adopted = adoptIdentity(identity); !adopted.ok()) {
    next(fail(adopted.error()));
    return;
  }
  const uint64_t generation = epochValue();
  if (auto cached = cachedTokens_.find(service);
      cached != cachedTokens_.end() && remaining(cached->second.expiresAt) > kReuseMargin) {
    next(cached->second);
    return;
  }
  const std::string base = identity.gateway;
  const std::string serviceName(rawValue(service));
  performAuthorized(
      identity, config.gatewayEmail,
      [base, serviceName](const std::string& token) {
        return gatewayRequest(http::Method::post, base, gateway_paths::kWsToken, token,
                              std::map<std::string, std::string>{{"service", serviceName}});
      },
      op,
      [this, service, generation, op, next](GatewayResult<http::Response> answer) {
        if (!answer.ok()) {
          next(fail(answer.error()));
          return;
        }
        auto access = parseWSTokenResponse(answer.value(), service, now());
        if (!access.ok()) {
          next(fail(access.error()));
          return;
        }
        {
          std::lock_guard lock(epoch_.mutex_);
          if (op->isCancelled() || epoch_.value_ != generation) {
            next(fail(cancelled()));
            return;
          }
          // Loop tokens are never kept: every Loop start asks anew.
          if (service == ModalServiceName::proxy) {
            // Only the proxy service's access is stored, and insert_or_assign replaces any earlier
            // entry for it.
            cachedTokens_.insert_or_assign(service, access.value());
          }
        }
        next(std::move(access));
      });
}

// Adds an address to the waitlist. A 204 records the entry against the identity and reports
// success, 422 becomes invalidEmail, and every other status becomes standardStatusError.
GatewayOperation GatewayAuthClient::joinLoopWaitlist(std::string email, RuntimeConfig config,
                                                     std::shared_ptr<Executor> replyOn,
                                                     GatewayStatusCallback completion) {
  GatewayCallback<std::monostate> adapted;
  // An empty completion leaves adapted empty as well, so no status conversion takes place.
  if (completion) {
    adapted = [completion = std::move(completion)](const GatewayResult<std::monostate>& result) {
      completion(result.ok() ? GatewayStatus() : GatewayStatus(fail(result.error())));
    };
  }
  return start<std::monostate>(
      std::move(replyOn), std::move(adapted),
      [email = std::move(email), config = std::move(config)](GatewayAuthClient& self, const Op& op,
                                                             Next<std::monostate> done) {
        auto made = GatewaySessionIdentity::make(config.gatewayURL, config.gatewayEmail);
        if (!made.ok()) {
          done(fail(made.error()));
          return;
        }
        const GatewaySessionIdentity identity = made.value();
        const std::string base = identity.gateway;
        self.performAuthorized(
            identity, config.gatewayEmail,
            [base, email](const std::string& token) {
              return gatewayRequest(http::Method::post, base, gateway_paths::kTarvelWaitlist, token,
                                    std::map<std::string, std::string>{{"email", email}});
            },
            op,
            [&self, identity, email, done](GatewayResult<http::Response> answer) {
              if (!answer.ok()) {
                done(fail(answer.error()));
                return;
              }
              const http::Response& response = answer.value();
              if (response.status == 422) {
                done(fail(GatewayFailure(GatewayAuthError::invalidEmail())));
                return;
              }
              if (response.status == 204) {
                // The waitlist address is recorded under the normalised gateway and account
                // e-mail, not under the e-mail that was sent.
                self.profileStore_->setTarvelWaitlistEntry(email, identity.gateway, identity.email);
                done(std::monostate());
                return;
              }
              done(fail(GatewayFailure(standardStatusError(response, self.now()))));
            });
      });
}

// Uploads a video as multipart form data. It requires proEnabled and non-empty content. The body
// is built once before any request, and any 2xx answer must parse as an uploaded-video summary.
GatewayOperation GatewayAuthClient::uploadVideo(SharedBytes content, std::string fileName,
                                                std::string contentType, RuntimeConfig config,
                                                std::shared_ptr<Executor> replyOn,
                                                GatewayCallback<UploadedVideoSummary> completion) {
  return start<UploadedVideoSummary>(
      std::move(replyOn), std::move(completion),
      [content = std::move(content), fileName = std::move(fileName),
       contentType = std::move(contentType), config = std::move(config)](
          GatewayAuthClient& self, const Op& op, Next<UploadedVideoSummary> done) {
        if (!self.capabilities_.proEnabled) {
          done(fail(GatewayFailure(GatewayAuthError::featureUnavailable())));
          return;
        }
        // A null pointer and an empty buffer are both rejected before any identity check or
        // request.
        if (!content || content->empty()) {
          done(fail(GatewayFailure(GatewayAuthError::invalidResponse("video content is empty"))));
          return;
        }
        auto made = GatewaySessionIdentity::make(config.gatewayURL, config.gatewayEmail);
        if (!made.ok()) {
          done(fail(made.error()));
          return;
        }
        // One boundary and one body per upload; the retry after a refresh sends them again.
        const std::string boundary = "Boundary-" + crypto::randomUuid();
        // A shared pointer to const bytes lets the first request and the retry share one body
        // without rebuilding it.
        auto body =
            std::make_shared<const Bytes>(multipartBody(boundary, fileName, contentType, *content));
        const std::string base = made.value().gateway;
        self.performAuthorized(
            made.value(), config.gatewayEmail,
            [base, boundary, body](const std::string& token) {
              http::Request request;
              request.url = endpointURL(base, gateway_paths::kVideos);
              request.headers.set("Authorization", "Bearer " + token);
              request.headers.set("st-auth-mode", "header");
              request.method = http::Method::post;
              request.body = body;
              request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
              // kUploadTimeout replaces the request's default timeout for this call only.
              request.timeout = kUploadTimeout;
              return request;
            },
            op,
            [&self, done](GatewayResult<http::Response> answer) {
              if (!answer.ok()) {
                done(fail(answer.error()));
                return;
              }
              const http::Response& response = answer.value();
              // Any 2xx status counts as success here, whereas listVideos requires exactly 200.
              if (response.status >= 200 && response.status <= 299) {
                if (auto summary = uploadedVideoSummaryFromBody(response.body)) {
                  done(*summary);
                } else {
                  done(fail(GatewayFailure(
                      GatewayAuthError::invalidResponse("invalid video upload response"))));
                }
                return;
              }
              done(fail(GatewayFailure(standardStatusError(response, self.now()))));
            });
      });
}

// Lists the videos on the gateway. It requires proEnabled and exactly a 200 answer. The body must
// be a JSON array that videoListFromBody accepts in full; otherwise the call fails with
// invalidResponse.
GatewayOperation GatewayAuthClient::listVideos(
    RuntimeConfig config, std::shared_ptr<Executor> replyOn,
    GatewayCallback<std::vector<ModalVideoSummary>> completion) {
  return start<std::vector<ModalVideoSummary>>(
      std::move(replyOn), std::move(completion),
      [config = std::move(config)](GatewayAuthClient& self, const Op& op,
                                   Next<std::vector<ModalVideoSummary>> done) {
        if (!self.capabilities_.proEnabled) {
          done(fail(GatewayFailure(GatewayAuthError::featureUnavailable())));
          return;
        }
        auto made = GatewaySessionIdentity::make(config.gatewayURL, config.gatewayEmail);
        if (!made.ok()) {
          done(fail(made.error()));
          return;
        }
        const std::string base = made.value().gateway;
        self.performAuthorized(
            made.value(), config.gatewayEmail,
            [base](const std::string& token) {
              return gatewayRequest(http::Method::get, base, gateway_paths::kVideos, token,
                                    std::nullopt);
            },
            op,
            [&self, done](GatewayResult<http::Response> answer) {
              if (!answer.ok()) {
                done(fail(answer.error()));
                return;
              }
              const http::Response& response = answer.value();
              if (response.status != 200) {
                done(fail(GatewayFailure(standardStatusError(response, self.now()))));
                return;
              }
              if (auto videos = videoListFromBody(response.body)) {
                done(std::move(*videos));
              } else {
                done(fail(GatewayFailure(
                    GatewayAuthError::invalidResponse("invalid video list response"))));
              }
            });
      });
}

}  // namespace vorlane
