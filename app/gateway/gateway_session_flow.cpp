// Sign-up, sign-in, the Google exchange, the access token and its recovery, the end of a
// session and sign-out.

#include "app/core/logging/log_center.h"
#include "app/gateway/gateway_auth_client.h"
#include "app/gateway/gateway_auth_client_internal.h"
#include "platform/base/strings.h"

namespace vorlane {

using namespace gateway_internal;

namespace {

// Gives every path the same cancelled failure, including the waiters of a recovery whose client is
// already gone.
GatewayFailure cancelled() {
  return GatewayFailure::cancelled();
}

// The account a password attempt is for; a missing password fails before the address is looked at.
GatewayResult<GatewaySessionIdentity> passwordAccount(const std::string& gatewayURL,
                                                      const std::string& email,
                                                      const std::string& password) {
  if (password.empty()) {
    return fail(GatewayFailure(GatewayAuthError::missingPassword()));
  }
  return GatewaySessionIdentity::make(gatewayURL, email);
}

}  // namespace

// Failures of the password or address check go straight to done before beginAuthentication, so
// they leave a running attempt alone. From there on, every outcome must go through finish, which
// endingAttempt binds to this attempt's generation.
void GatewayAuthClient::signUpOnQueue(const std::string& gatewayURL, const std::string& email,
                                      const std::string& password,
                                      const std::optional<std::string>& firstName,
                                      const std::optional<std::string>& lastName, const Op& op,
                                      Next<GatewayAuthenticationResult> done) {
  VORLANE_ASSERT_ON(*queue_);
  auto made = passwordAccount(gatewayURL, email, password);
  if (!made.ok()) {
    done(fail(made.error()));
    return;
  }
  const GatewaySessionIdentity identity = made.value();
  const uint64_t generation = beginAuthentication();
  Next<GatewayAuthenticationResult> finish = endingAttempt(generation, std::move(done));

  // The body carries the identity's email, not the raw argument. A name is sent only when it is
  // present and non-empty, so an empty field is left out rather than sent blank.
  std::map<std::string, std::string> body = {{"email", identity.email}, {"password", password}};
  if (firstName && !firstName->empty()) {
    body["first_name"] = *firstName;
  }
  if (lastName && !lastName->empty()) {
    body["last_name"] = *lastName;
  }
  perform(gatewayRequest(http::Method::post, identity.gateway, gateway_paths::kSignUp, std::nullopt,
                         body),
          op, [this, op, identity, generation, finish](GatewayResult<http::Response> answer) {
            // proceeds is handed finish along with the answer, op and generation. When it returns
            // false, this callback does nothing more, so no second outcome is reported.
            if (!proceeds(answer, op, generation, finish)) {
              return;
            }
            const http::Response& response = answer.value();
            // Sign-up takes 200 or 201, while the other requests here accept only 200. Any other
            // status goes through signUpStatusError, which among other things tells a taken
            // address from one registered with another method.
            if (response.status != 200 && response.status != 201) {
              finish(fail(GatewayFailure(signUpStatusError(response, now()))));
              return;
            }
            // Tokens come from the response headers and the profile from the body. Both must parse
            // before anything is stored, so a half-valid answer leaves no session behind.
            auto tokens = GatewaySessionTokens::fromResponse(response.headers);
            if (!tokens.ok()) {
              finish(fail(tokens.error()));
              return;
            }
            auto profile = accountProfileFromBody(response.body, identity);
            if (!profile.ok()) {
              finish(fail(profile.error()));
              return;
            }
            // adoptNewSession checks the generation again under the epoch lock. An attempt
            // superseded while its request was in flight therefore fails as cancelled even after a
            // successful answer.
            finish(adoptNewSession(identity, tokens.value(), profile.value(),
                                   StoredGatewaySession::Method::password, generation, op));
          });
}

// Makes two requests in sequence: passwordSignIn yields tokens, then the profile endpoint is read
// with the new access token. Nothing is stored until both have succeeded.
void GatewayAuthClient::signInOnQueue(const std::string& gatewayURL, const std::string& email,
                                      const std::string& password, const Op& op,
                                      Next<GatewayAuthenticationResult> done) {
  VORLANE_ASSERT_ON(*queue_);
  auto made = passwordAccount(gatewayURL, email, password);
  if (!made.ok()) {
    done(fail(made.error()));
    return;
  }
  const GatewaySessionIdentity identity = made.value();
  const uint64_t generation = beginAuthentication();
  Next<GatewayAuthenticationResult> finish = endingAttempt(generation, std::move(done));

  passwordSignIn(
      identity, password, op,
      [this, op, identity, generation, finish](GatewayResult<GatewaySessionTokens> tokens) {
        if (!proceeds(tokens, op, generation, finish)) {
          return;
        }
        // Copied out so the inner callback can keep the tokens after this callback returns.
        const GatewaySessionTokens sessionTokens = tokens.value();
        perform(gatewayRequest(http::Method::get, identity.gateway, gateway_paths::kMe,
                               sessionTokens.accessToken, std::nullopt),
                op,
                [this, op, identity, generation, sessionTokens,
                 finish](GatewayResult<http::Response> answer) {
                  if (!proceeds(answer, op, generation, finish)) {
                    return;
                  }
                  const http::Response& response = answer.value();
                  // Any non-200 profile answer fails the whole sign-in, and the tokens just
                  // obtained are dropped without being stored.
                  if (response.status != 200) {
                    finish(fail(GatewayFailure(standardStatusError(response, now()))));
                    return;
                  }
                  auto profile = accountProfileFromBody(response.body, identity);
                  if (!profile.ok()) {
                    finish(fail(profile.error()));
                    return;
                  }
                  finish(adoptNewSession(identity, sessionTokens, profile.value(),
                                         StoredGatewaySession::Method::password, generation, op));
                });
      });
}

// The account is not known up front: the identity is built only from the email in the returned
// profile, so the session is stored under whichever account the gateway names.
void GatewayAuthClient::exchangeOnQueue(const std::string& gatewayURL, const std::string& code,
                                        const std::string& redirectURI,
                                        const std::string& codeVerifier,
                                        const std::string& clientType, const Op& op,
                                        Next<GatewayAuthenticationResult> done) {
  VORLANE_ASSERT_ON(*queue_);
  // First, so that a running attempt is superseded even when this one fails at once.
  const uint64_t generation = beginAuthentication();
  Next<GatewayAuthenticationResult> finish = endingAttempt(generation, std::move(done));
  // Only validates and normalises the address: the account is the one the answer names.
  auto placeholder = GatewaySessionIdentity::make(gatewayURL, kGooglePlaceholderEmail);
  if (!placeholder.ok()) {
    finish(fail(placeholder.error()));
    return;
  }
  // Values go out as given. exchangeSecrets later treats the code and the code verifier as secrets
  // when it redacts an error body.
  std::map<std::string, std::string> body = {{"code", code},
                                             {"redirect_uri", redirectURI},
                                             {"code_verifier", codeVerifier},
                                             {"client_type", clientType}};
  perform(gatewayRequest(http::Method::post, placeholder.value().gateway, gateway_paths::kGoogle,
                         std::nullopt, body),
          op, [this, op, gatewayURL, generation, finish](GatewayResult<http::Response> answer) {
            if (!proceeds(answer, op, generation, finish)) {
              return;
            }
            const http::Response& response = answer.value();
            // googleStatusError has no 401 case, so a refused code surfaces as invalidResponse
            // carrying the gateway's message.
            if (response.status != 200) {
              finish(fail(GatewayFailure(googleStatusError(response, now()))));
              return;
            }
            auto tokens = GatewaySessionTokens::fromResponse(response.headers);
            if (!tokens.ok()) {
              finish(fail(tokens.error()));
              return;
            }
            // userProfileFromBody is used instead of accountProfileFromBody because there is no
            // identity yet to check the profile against. It requires an id and a non-empty email.
            auto profile = userProfileFromBody(response.body);
            if (!profile.ok()) {
              finish(fail(profile.error()));
              return;
            }
            // An email that the identity check refuses fails the exchange before any session or
            // profile is saved.
            auto identity = GatewaySessionIdentity::make(gatewayURL, profile.value().email);
            if (!identity.ok()) {
              finish(fail(identity.error()));
              return;
            }
            finish(adoptNewSession(identity.value(), tokens.value(), profile.value(),
                                   StoredGatewaySession::Method::google, generation, op));
          });
}

// Shared by sign-in and by the password fallback of refreshSession. It checks neither op nor
// generation; its callers do that in their own callbacks. The tokens are parsed from the response
// headers, and a parse failure is passed on as the result.
void GatewayAuthClient::passwordSignIn(const GatewaySessionIdentity& identity,
                                       const std::string& password, const Op& op,
                                       Next<GatewaySessionTokens> next) {
  perform(gatewayRequest(http::Method::post, identity.gateway, gateway_paths::kSignIn, std::nullopt,
                         std::map<std::string, std::string>{{"email", identity.email},
                                                            {"password", password}}),
          op, [this, next](GatewayResult<http::Response> answer) {
            if (!answer.ok()) {
              next(fail(answer.error()));
              return;
            }
            const http::Response& response = answer.value();
            if (response.status != 200) {
              next(fail(GatewayFailure(standardStatusError(response, now()))));
              return;
            }
            next(GatewaySessionTokens::fromResponse(response.headers));
          });
}

// Adoption, the profile save and the password deletion all run while the epoch mutex is held, so
// the epoch cannot move between storing the session and storing its profile. The change
// notification and endAttempt follow once the lock is released, and a failed adoption returns
// before either.
GatewayResult<GatewayAuthenticationResult> GatewayAuthClient::adoptNewSession(
    const GatewaySessionIdentity& identity, const GatewaySessionTokens& tokens,
    const UserProfile& profile, StoredGatewaySession::Method method, uint64_t generation,
    const Op& op) {
  VORLANE_ASSERT_ON(*queue_);
  {
    std::lock_guard lock(epoch_.mutex_);
    if (auto adopted = adoptSessionLocked(identity, tokens, method, generation, op);
        !adopted.ok()) {
      return fail(adopted.error());
    }
    // Saved without notifying; the single change notification is posted after the lock is
    // released.
    profileStore_->save(profile, /*notify=*/false);
    deleteStoredPassword(identity.email);
  }
  postProfileDidChange();
  endAttempt(generation);
  return GatewayAuthenticationResult{profile, generation};
}

// The held access token is reused only while more than kReuseMargin of its lifetime remains. Every
// other case, including having no tokens at all, goes to recovery. The caller's op is not used,
// because the recovery runs under its own context.
void GatewayAuthClient::accessTokenOnQueue(const GatewaySessionIdentity& identity,
                                           const std::optional<std::string>& email, const Op&,
                                           Next<std::string> next) {
  VORLANE_ASSERT_ON(*queue_);
  // A failure of adoptIdentity is passed on at once, without looking at the held tokens or
  // starting a recovery.
  if (auto adopted = adoptIdentity(identity); !adopted.ok()) {
    next(fail(adopted.error()));
    return;
  }
  if (tokens_ && remaining(tokens_->accessExpiresAt) > kReuseMargin) {
    next(tokens_->accessToken);
    return;
  }
  recoverAccessToken(identity, email, std::move(next));
}

// At most one recovery runs at a time. A caller arriving while one is in flight is only appended
// to its waiters, and all of them receive the same result. The recovery takes the epoch value at
// its start, so a session change meanwhile makes it fail as cancelled.
void GatewayAuthClient::recoverAccessToken(const GatewaySessionIdentity& identity,
                                           const std::optional<std::string>& email,
                                           Next<std::string> next) {
  VORLANE_ASSERT_ON(*queue_);
  if (recovery_) {
    recovery_->waiters.push_back(std::move(next));
    return;
  }
  auto task = std::make_shared<RecoveryTask>();
  task->id = ++nextRecoveryId_;
  task->context = std::make_shared<GatewayOperation::State>();
  task->waiters.push_back(std::move(next));
  recovery_ = task;
  // The recovery belongs to no caller: cancelling one that waits does not cancel it.
  refreshSession(identity, email, epochValue(), task->context,
                 [weak = weak_from_this(), task](GatewayResult<std::string> result) {
                   // The callback holds only a weak reference. If the client has been destroyed,
                   // every waiter still gets a cancelled failure rather than never being called.
                   if (auto self = weak.lock()) {
                     self->finishRecovery(task, std::move(result));
                   } else {
                     for (auto& waiter : task->waiters) {
                       waiter(fail(cancelled()));
                     }
                   }
                 });
}

void GatewayAuthClient::finishRecovery(const std::shared_ptr<RecoveryTask>& task,
                                       GatewayResult<std::string> result) {
  VORLANE_ASSERT_ON(*queue_);
  // A newer recovery is left alone.
  if (recovery_ == task) {
    // recovery_ is reset before the waiters run, so a waiter that asks for a token again starts a
    // fresh recovery instead of joining this finished one.
    recovery_.reset();
  }
  // The waiters are moved out first, so the task holds none while they are called. Each waiter
  // receives its own copy of the result.
  auto waiters = std::move(task->waiters);
  task->waiters.clear();
  for (auto& waiter : waiters) {
    waiter(result);
  }
}

// Tries the stored session first: with a stored refresh token it calls the refresh endpoint, and
// with none it falls back to a stored password and a fresh sign-in. Either way, the tokens are
// adopted only if op is not cancelled and the epoch still equals generation.
void GatewayAuthClient::refreshSession(const GatewaySessionIdentity& identity,
                                       const std::optional<std::string>& email, uint64_t generation,
                                       const Op& op, Next<std::string> next) {
  VORLANE_ASSERT_ON(*queue_);
  // Checked before any Keychain read, so a recovery that is already stale does no work.
  if (!stillCurrent(op, generation)) {
    next(fail(cancelled()));
    return;
  }
  auto loaded = sessionStore_.load(identity);
  if (!loaded.ok()) {
    next(fail(loaded.error()));
    return;
  }
  // load yields nothing both for a blocked identity and for a missing item; the two cases are told
  // apart further down.
  if (loaded.value()) {
    const StoredGatewaySession stored = *loaded.value();
    // The refresh token is sent in the slot that an access token uses in the other requests.
    perform(gatewayRequest(http::Method::post, identity.gateway, gateway_paths::kRefresh,
                           stored.refreshToken, std::nullopt),
            op,
            [this, op, identity, generation, stored, next](GatewayResult<http::Response> answer) {
              if (!proceeds(answer, op, generation, next)) {
                return;
              }
              const http::Response& response = answer.value();
              // A 401 means the refresh token is refused. The session is ended, which forgets it
              // locally and posts the ended notification, and the caller sees sessionExpired.
              // Other failures leave the stored session in place.
              if (response.status == 401) {
                endSession(identity.gateway, identity.email);
                next(fail(GatewayFailure(GatewayAuthError::sessionExpired())));
                return;
              }
              if (response.status != 200) {
                next(fail(GatewayFailure(standardStatusError(response, now()))));
                return;
              }
              auto tokens = GatewaySessionTokens::fromResponse(response.headers);
              if (!tokens.ok()) {
                next(fail(tokens.error()));
                return;
              }
              next(adoptRefreshedTokens(identity, tokens.value(), stored.method, generation, op));
            });
    return;
  }

  // A blocked identity counts as signed out, so its stored password is not tried.
  if (sessionStore_.isBlocked(identity)) {
    next(fail(GatewayFailure(GatewayAuthError::sessionExpired())));
    return;
  }
  auto password = storedPassword(identity.email, email);
  if (!password.ok()) {
    next(fail(GatewayFailure(password.error())));
    return;
  }
  // An empty result means no stored password was found; a found one pairs the account it was
  // stored under with the password.
  if (!password.value()) {
    next(fail(GatewayFailure(GatewayAuthError::missingPassword())));
    return;
  }
  // adoptRefreshedTokens deletes only the password under identity.email, so the account where the
  // password was actually found is kept to be deleted as well.
  const std::string foundAccount = password.value()->first;
  passwordSignIn(identity, password.value()->second, op,
                 [this, op, identity, generation, foundAccount,
                  next](GatewayResult<GatewaySessionTokens> tokens) {
                   if (!proceeds(tokens, op, generation, next)) {
                     return;
                   }
                   auto adopted =
                       adoptRefreshedTokens(identity, tokens.value(),
                                            StoredGatewaySession::Method::password, generation, op);
                   if (adopted.ok()) {
                     // The session now lives in the Keychain: the password is not needed again.
                     deleteStoredPassword(foundAccount);
                   }
                   next(std::move(adopted));
                 });
}

// Returns the new access token for the waiters. Like adoptNewSession, it adopts under the epoch
// mutex, but it saves no profile and posts nothing.
GatewayResult<std::string> GatewayAuthClient::adoptRefreshedTokens(
    const GatewaySessionIdentity& identity, const GatewaySessionTokens& tokens,
    StoredGatewaySession::Method method, uint64_t generation, const Op& op) {
  std::lock_guard lock(epoch_.mutex_);
  if (auto adopted = adoptSessionLocked(identity, tokens, method, generation, op); !adopted.ok()) {
    return fail(adopted.error());
  }
  deleteStoredPassword(identity.email);
  return tokens.accessToken;
}

GatewayStatus GatewayAuthClient::adoptSessionLocked(const GatewaySessionIdentity& identity,
                                                    const GatewaySessionTokens& tokens,
                                                    StoredGatewaySession::Method method,
                                                    uint64_t generation, const Op& op) {
  if (op->isCancelled() || epoch_.value_ != generation) {
    return fail(cancelled());
  }
  // The stored record keeps the refresh token, the front token and the sign-in method; the access
  // token lives only in tokens_.
  StoredGatewaySession stored{identity, tokens.refreshToken, tokens.frontToken, method};
  if (auto saved = sessionStore_.save(stored); !saved.ok()) {
    return fail(saved.error());
  }
  identity_ = identity;
  tokens_ = tokens;
  cachedTokens_.clear();
  return {};
}

// Drops in-flight work and the held tokens before the local session is forgotten.
// forgetLocalSession returns the new epoch value, which both the log entry and the notification
// carry so listeners can compare it with their own generation.
void GatewayAuthClient::endSession(const std::string& gateway, const std::string& email) {
  VORLANE_ASSERT_ON(*queue_);
  invalidateInFlight();
  tokens_.reset();
  cachedTokens_.clear();
  const uint64_t generation = forgetLocalSession(gateway, email);
  log(LogLevel::notice, LogCategory::auth, "gateway session ended", false,
      {{"generation", std::to_string(generation)}});
  center_.post(notifications::kGatewaySessionEnded,
               GatewaySessionEndedInfo{this, gateway, email, generation});
}

// Unless forced, a sign-out for a stale generation does nothing. Otherwise local state goes first:
// the held tokens, the stored session, the stored passwords and the profile are cleared before the
// gateway is told. The gateway call is made only when a token for this very identity was held; its
// result is ignored, and done runs when it ends.
void GatewayAuthClient::signOutOnQueue(const std::string& gatewayURL, const std::string& email,
                                       uint64_t generation, bool force, const Op& op,
                                       std::function<void()> done) {
  VORLANE_ASSERT_ON(*queue_);
  if (!force && epochValue() != generation) {
    done();
    return;
  }
  std::optional<GatewaySessionIdentity> identity;
  // An address that make refuses does not stop the sign-out: the profile and the password under
  // the trimmed email are still removed.
  if (auto made = GatewaySessionIdentity::make(gatewayURL, email); made.ok()) {
    identity = made.value();
  }
  std::optional<std::string> heldToken;
  // The token is kept only when the held session belongs to this identity, so signing out another
  // account never sends the current session's token.
  if (identity && identity_ == identity && tokens_) {
    heldToken = tokens_->accessToken;
  }
  invalidateInFlight();
  identity_.reset();
  tokens_.reset();
  cachedTokens_.clear();
  if (identity) {
    // A failed delete is logged and the sign-out goes on; the store keeps the identity blocked.
    if (auto cleared = sessionStore_.clear(*identity); !cleared.ok()) {
      log(LogLevel::warning, LogCategory::auth,
          "could not delete the stored gateway session; it stays blocked", false,
          {{"error", cleared.error().description()}});
    }
    for (const auto& account : storedPasswordAccounts(identity->email, email)) {
      deleteStoredPassword(account);
    }
  }
  deleteStoredPassword(trimmed(email));
  profileStore_->clear(/*notify=*/true);
  if (!identity || !heldToken) {
    done();
    return;
  }
  http::Request request = gatewayRequest(http::Method::post, identity->gateway,
                                         gateway_paths::kSignOut, heldToken, std::nullopt);
  // kSignOutTimeout bounds how long done waits on the gateway.
  request.timeout = kSignOutTimeout;
  perform(std::move(request), op, [done](GatewayResult<http::Response>) { done(); });
}

}  // namespace vorlane
