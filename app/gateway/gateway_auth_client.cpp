/*
 * Implements the gateway client's queue-side core, its synchronous Keychain and profile helpers,
 * and its public entry points. Each entry point packs its arguments into a lambda and passes it to
 * start<T> with the reply executor and completion; the steps then send requests through perform(),
 * whose answers return on the client's queue. A shared epoch counter, raised by
 * invalidateInFlight() and forgetLocalSession(), lets a later step see that the session it started
 * for was replaced or forgotten. The password helpers share passwordLock_ and a per-account
 * presence cache, so repeated checks skip Keychain reads.
 */
#include "app/gateway/gateway_auth_client.h"

#include "app/core/logging/log_center.h"
#include "app/gateway/gateway_auth_client_internal.h"
#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/net/http/curl_http_client.h"

namespace vorlane {

using namespace gateway_internal;

void GatewayOperation::cancel() const {
  if (state_) {
    state_->cancel();
  }
}

bool GatewayOperation::isCancelled() const {
  return state_ && state_->isCancelled();
}

namespace gateway_internal {

// Trailing slashes are stripped from the base before the path is appended as given, so base "a//"
// with path "/b" gives "a/b".
std::string endpointURL(const std::string& base, std::string_view path) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  url += path;
  return url;
}

http::Request gatewayRequest(http::Method method, const std::string& base, std::string_view path,
                             const std::optional<std::string>& bearer,
                             const std::optional<std::map<std::string, std::string>>& json) {
  http::Request request;
  request.method = method;
  request.url = endpointURL(base, path);
  if (bearer) {
    request.headers.set("Authorization", "Bearer " + *bearer);
  }
  request.headers.set("st-auth-mode", "header");
  if (json) {
    // The body sits behind a shared pointer, so the copy perform() keeps for redaction points at
    // the same bytes.
    request.body = std::make_shared<const Bytes>(jsonBody(*json));
    request.headers.set("Content-Type", "application/json");
  }
  request.timeout = kRequestTimeout;
  return request;
}

GatewayResult<UserProfile> accountProfileFromBody(const Bytes& body,
                                                  const GatewaySessionIdentity& identity) {
  auto profile = userProfileFromBody(body);
  // Only the profile's e-mail is lower-cased, so a letter-case difference alone passes while
  // another account fails as an invalid response; a profile that failed to parse is returned with
  // its own failure.
  if (profile.ok() && asciiLowercased(profile.value().email) != identity.email) {
    return fail(GatewayFailure(GatewayAuthError::invalidResponse("profile account mismatch")));
  }
  return profile;
}

}  // namespace gateway_internal

std::shared_ptr<GatewayAuthClient> GatewayAuthClient::create(
    std::shared_ptr<KeychainStoring> keychainStore, std::shared_ptr<http::HttpClient> session,
    std::shared_ptr<const Clock> clock, ProductCapabilities capabilities,
    std::shared_ptr<UserProfileStore> profileStore, Options options) {
  // The constructor is private, so the object is built with new here; it must live in a shared_ptr
  // for the weak_from_this() calls its steps make.
  return std::shared_ptr<GatewayAuthClient>(
      new GatewayAuthClient(std::move(keychainStore), std::move(session), std::move(clock),
                            capabilities, std::move(profileStore), std::move(options)));
}

// Missing optional pieces fall back to the process notification centre, the standard user
// defaults, a serial queue of its own and a libcurl client; the Keychain store, clock and profile
// store have no fallback and are checked below.
GatewayAuthClient::GatewayAuthClient(std::shared_ptr<KeychainStoring> keychainStore,
                                     std::shared_ptr<http::HttpClient> session,
                                     std::shared_ptr<const Clock> clock,
                                     ProductCapabilities capabilities,
                                     std::shared_ptr<UserProfileStore> profileStore,
                                     Options options)
    : keychain_(std::move(keychainStore)),
      clock_(std::move(clock)),
      capabilities_(capabilities),
      profileStore_(std::move(profileStore)),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : NotificationCenter::shared()),
      sessionStore_(keychain_,
                    options.defaults != nullptr ? options.defaults : &UserDefaults::standard()),
      queue_(options.queue ? std::move(options.queue)
                           : std::shared_ptr<Executor>(SerialQueue::create("com.vorlane.gateway"))),
      http_(session ? std::move(session) : std::make_shared<http::CurlHttpClient>()) {
  VORLANE_CHECK(keychain_ && clock_ && profileStore_,
                "the gateway client needs a Keychain store, a clock and a profile store");
}

GatewayAuthClient::~GatewayAuthClient() = default;

// --- Core ---------------------------------------------------------------------------------------

uint64_t GatewayAuthClient::epochValue() const {
  return epoch_.value();
}

// A step may go on only while its operation is uncancelled and the epoch still equals the
// generation it captured.
bool GatewayAuthClient::stillCurrent(const Op& op, uint64_t generation) const {
  return !op->isCancelled() && epochValue() == generation;
}

std::chrono::nanoseconds GatewayAuthClient::remaining(WallTime expiry) const {
  const WallTime current = now();
  // An expiry at or before now gives zero rather than a negative duration.
  if (expiry <= current) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - current);
}

void GatewayAuthClient::invalidateInFlight() {
  VORLANE_ASSERT_ON(*queue_);
  {
    std::lock_guard lock(epoch_.mutex_);
    // Raising the epoch under its mutex is what makes every step holding an older generation fail
    // stillCurrent().
    ++epoch_.value_;
  }
  isAuthenticating_ = false;
  if (recovery_) {
    // The recovery's waiters stay attached: they receive what the cancelled recovery ends with.
    recovery_->context->cancel();
    recovery_.reset();
  }
}

uint64_t GatewayAuthClient::beginAuthentication() {
  invalidateInFlight();
  isAuthenticating_ = true;
  identity_.reset();
  tokens_.reset();
  // The attempt starts with no bound identity, no tokens and no cached render-server access; the
  // value returned is the generation its steps carry.
  cachedTokens_.clear();
  return epochValue();
}

void GatewayAuthClient::endAttempt(uint64_t generation) {
  // If the epoch moved on, the flag was already cleared by the invalidation or belongs to a newer
  // attempt, so it is left alone.
  if (epochValue() == generation) {
    isAuthenticating_ = false;
  }
}

GatewayAuthClient::Next<GatewayAuthenticationResult> GatewayAuthClient::endingAttempt(
    uint64_t generation, Next<GatewayAuthenticationResult> done) {
  // The client is held weakly; if it is gone, the attempt is not ended but `done` still runs with
  // the result.
  return [weak = weak_from_this(), generation,
          done = std::move(done)](GatewayResult<GatewayAuthenticationResult> r) {
    if (auto self = weak.lock()) {
      self->endAttempt(generation);
    }
    done(std::move(r));
  };
}

GatewayStatus GatewayAuthClient::adoptIdentity(const GatewaySessionIdentity& identity) {
  VORLANE_ASSERT_ON(*queue_);
  // A blocked identity reports an expired session before the other checks; binding the same
  // identity again keeps its tokens, while a different bound identity is refused with the
  // cancellation outcome rather than replaced.
  if (sessionStore_.isBlocked(identity)) {
    return fail(GatewayFailure(GatewayAuthError::sessionExpired()));
  }
  if (isAuthenticating_) {
    return fail(GatewayFailure::cancelled());
  }
  if (identity_) {
    if (*identity_ == identity) {
      return {};
    }
    return fail(GatewayFailure::cancelled());
  }
  // Only a first binding drops in-flight work, held tokens and cached render-server access.
  invalidateInFlight();
  identity_ = identity;
  tokens_.reset();
  cachedTokens_.clear();
  return {};
}

void GatewayAuthClient::perform(http::Request request, const Op& op, Next<http::Response> next) {
  VORLANE_ASSERT_ON(*queue_);
  // The size cap is set here, so every gateway request gets it whatever its builder set.
  request.maxResponseBytes = kMaxResponseBytes;
  // What the redaction needs of the request: its Authorization header and its body.
  http::Request sent;
  // The request is moved into send(), so the header and body needed to redact error bodies are
  // copied first.
  sent.headers = request.headers;
  sent.body = request.body;
  auto weak = weak_from_this();
  http::RequestHandle handle = http_->send(
      std::move(request), queue_,
      [weak, op, sent = std::move(sent), next = std::move(next)](http::HttpResult result) {
        auto self = weak.lock();
        if (!self) {
          next(fail(GatewayFailure::cancelled()));
          return;
        }
        if (!result.ok()) {
          const http::TransportError& error = result.error();
          // Once the operation was cancelled, any transport error is reported as the cancellation
          // outcome rather than a network failure.
          if (error.kind == http::TransportErrorKind::cancelled || op->isCancelled()) {
            next(fail(GatewayFailure::cancelled()));
            return;
          }
          // A non-zero transport code is shown in the message; code 0 gives the text without it.
          std::string text = error.code != 0
                                 ? "Unable to reach the gateway (" + formatInt(error.code) + ")."
                                 : std::string("Unable to reach the gateway.");
          next(fail(GatewayFailure(GatewayAuthError::networkFailure(std::move(text)))));
          return;
        }
        http::Response response = std::move(result).value();
        if (response.status < 100 || response.status > 999) {
          next(fail(GatewayFailure(GatewayAuthError::invalidResponse("response was not HTTP"))));
          return;
        }
        log(LogLevel::debug, LogCategory::auth, "gateway request completed", false,
            {{"status", formatInt(response.status)}});
        // Error bodies are redacted with the secrets exchangeSecrets() draws from the sent request
        // and the tokens held when the answer arrives, before any caller sees them.
        if (response.status >= 400) {
          response.body = redactedErrorBody(response.body, exchangeSecrets(sent, self->tokens_));
        }
        next(std::move(response));
      });
  // Attaching the handle lets cancel() on the operation cancel this request at once.
  op->attach(handle);
}

// --- Synchronous operations -------------------------------------------------------------------

std::vector<std::string> GatewayAuthClient::storedPasswordAccounts(
    std::string_view identityEmail, std::optional<std::string_view> givenEmail) const {
  // Three slots in fixed order, each possibly empty. Example: identity "ann", given " Ann " and no
  // profile give ["Ann", "ann"]; both are kept.
  std::vector<std::optional<std::string>> candidates;
  candidates.emplace_back(givenEmail ? std::optional<std::string>(std::string(*givenEmail))
                                     : std::nullopt);
  if (auto profile = profileStore_->load()) {
    candidates.emplace_back(profile->email);
  } else {
    candidates.emplace_back(std::nullopt);
  }
  candidates.emplace_back(std::string(identityEmail));
  std::vector<std::string> accounts;
  for (const auto& candidate : candidates) {
    if (!candidate) {
      continue;
    }
    std::string account = trimmed(*candidate);
    // Only the candidate is lower-cased, so a candidate matches only an identity e-mail written in
    // lower case.
    if (asciiLowercased(account) == identityEmail) {
      accounts.push_back(std::move(account));
    }
  }
  return accounts;
}

Result<std::optional<std::pair<std::string, std::string>>, KeychainStoreError>
GatewayAuthClient::storedPassword(std::string_view identityEmail,
                                  std::optional<std::string_view> givenEmail) {
  const auto accounts = storedPasswordAccounts(identityEmail, givenEmail);
  std::lock_guard lock(passwordLock_);
  for (const auto& account : accounts) {
    // Accounts are tried in candidate order; each result is cached for hasStoredPassword(), and an
    // empty stored value counts as not found.
    auto read = keychain_->read(account);
    if (!read.ok()) {
      // A read error ends the lookup, leaving later candidates unread and uncached.
      return fail(read.error());
    }
    const bool found = read.value() && !read.value()->empty();
    passwordPresence_.insert_or_assign(account, found);
    if (found) {
      return std::optional<std::pair<std::string, std::string>>(
          std::make_pair(account, *read.value()));
    }
  }
  return std::optional<std::pair<std::string, std::string>>();
}

Result<bool, KeychainStoreError> GatewayAuthClient::hasStoredPassword(
    std::string_view identityEmail, std::optional<std::string_view> givenEmail) {
  const auto accounts = storedPasswordAccounts(identityEmail, givenEmail);
  std::lock_guard lock(passwordLock_);
  for (const auto& account : accounts) {
    // Only accounts with no cached answer are read; a cached false moves on to the next candidate
    // without a read.
    auto known = passwordPresence_.find(account);
    if (known == passwordPresence_.end()) {
      auto read = keychain_->read(account);
      if (!read.ok()) {
        return fail(read.error());
      }
      known =
          passwordPresence_.insert_or_assign(account, read.value() && !read.value()->empty()).first;
    }
    if (known->second) {
      return true;
    }
  }
  return false;
}

void GatewayAuthClient::deleteStoredPassword(const std::string& account) {
  if (account.empty()) {
    return;
  }
  std::lock_guard lock(passwordLock_);
  // A successful remove records the account as empty; on failure the cached answer is dropped, so
  // the next check reads the Keychain again.
  if (keychain_->remove(account).ok()) {
    passwordPresence_.insert_or_assign(account, false);
  } else {
    passwordPresence_.erase(account);
  }
}

void GatewayAuthClient::postProfileDidChange() {
  // With no stored profile the notification carries an empty object.
  std::any object;
  if (auto profile = profileStore_->load()) {
    object = *profile;
  }
  center_.post(notifications::kUserProfileStoreDidChange, std::move(object));
}

bool GatewayAuthClient::hasRestorableSession(std::string_view gatewayURL, std::string_view email) {
  auto identity = GatewaySessionIdentity::make(gatewayURL, email);
  if (!identity.ok()) {
    return false;
  }
  const GatewaySessionIdentity& id = identity.value();
  if (sessionStore_.isBlocked(id)) {
    return false;
  }
  auto stored = sessionStore_.load(id);
  // When the session store cannot load or the password check fails, the answer falls back to
  // whether the cached profile is this account's; a clean load with no session and no password
  // gives false.
  if (stored.ok()) {
    if (stored.value()) {
      return true;
    }
    auto password = hasStoredPassword(id.email, email);
    if (password.ok()) {
      return password.value();
    }
  }
  auto profile = profileStore_->load();
  return profile && asciiLowercased(profile->email) == id.email;
}

uint64_t GatewayAuthClient::forgetLocalSession(std::string_view gatewayURL,
                                               std::string_view email) {
  uint64_t value = 0;
  {
    // Held for the whole forget, so an adoption under this lock either finishes first and is
    // cleared here, or runs after and finds the raised epoch; the stores' own locks are taken
    // inside it.
    std::lock_guard lock(epoch_.mutex_);
    ++epoch_.value_;
    // Without a valid identity the stored session and the candidate accounts are skipped, but the
    // trimmed e-mail's password and the profile are still removed.
    if (auto identity = GatewaySessionIdentity::make(gatewayURL, email); identity.ok()) {
      if (auto cleared = sessionStore_.clear(identity.value()); !cleared.ok()) {
        log(LogLevel::warning, LogCategory::auth,
            "could not delete the stored gateway session; it stays blocked", false,
            {{"error", cleared.error().description()}});
      }
      for (const auto& account : storedPasswordAccounts(identity.value().email, email)) {
        deleteStoredPassword(account);
      }
    }
    // The trimmed e-mail is removed as given too, even when no identity formed or it was not among
    // the candidates.
    deleteStoredPassword(trimmed(email));
    // Cleared without its own notification; one notification is posted after the lock is released.
    profileStore_->clear(/*notify=*/false);
    // Read under the lock, so it is the epoch this forget produced even if another raise follows
    // at once.
    value = epoch_.value_;
  }
  postProfileDidChange();
  return value;
}

// --- Entry points -----------------------------------------------------------------------------

GatewayOperation GatewayAuthClient::signUp(
    std::string gatewayURL, std::string email, std::string password,
    std::optional<std::string> firstName, std::optional<std::string> lastName,
    std::shared_ptr<Executor> replyOn, GatewayCallback<GatewayAuthenticationResult> completion) {
  // Arguments are moved into the step lambda, so the caller's strings need not outlive the call.
  return start<GatewayAuthenticationResult>(
      std::move(replyOn), std::move(completion),
      [gatewayURL = std::move(gatewayURL), email = std::move(email), password = std::move(password),
       firstName = std::move(firstName), lastName = std::move(lastName)](
          GatewayAuthClient& self, const Op& op, Next<GatewayAuthenticationResult> done) {
        self.signUpOnQueue(gatewayURL, email, password, firstName, lastName, op, std::move(done));
      });
}

GatewayOperation GatewayAuthClient::signIn(
    std::string gatewayURL, std::string email, std::string password,
    std::shared_ptr<Executor> replyOn, GatewayCallback<GatewayAuthenticationResult> completion) {
  return start<GatewayAuthenticationResult>(
      std::move(replyOn), std::move(completion),
      [gatewayURL = std::move(gatewayURL), email = std::move(email),
       password = std::move(password)](GatewayAuthClient& self, const Op& op,
                                       Next<GatewayAuthenticationResult> done) {
        self.signInOnQueue(gatewayURL, email, password, op, std::move(done));
      });
}

GatewayOperation GatewayAuthClient::exchangeGoogleCode(
    std::string gatewayURL, std::string code, std::string redirectURI, std::string codeVerifier,
    std::string clientType, std::shared_ptr<Executor> replyOn,
    GatewayCallback<GatewayAuthenticationResult> completion) {
  return start<GatewayAuthenticationResult>(
      std::move(replyOn), std::move(completion),
      [gatewayURL = std::move(gatewayURL), code = std::move(code),
       redirectURI = std::move(redirectURI), codeVerifier = std::move(codeVerifier),
       clientType = std::move(clientType)](GatewayAuthClient& self, const Op& op,
                                           Next<GatewayAuthenticationResult> done) {
        self.exchangeOnQueue(gatewayURL, code, redirectURI, codeVerifier, clientType, op,
                             std::move(done));
      });
}

GatewayOperation GatewayAuthClient::accessToken(GatewaySessionIdentity identity,
                                                std::optional<std::string> email,
                                                std::shared_ptr<Executor> replyOn,
                                                GatewayCallback<std::string> completion) {
  return start<std::string>(std::move(replyOn), std::move(completion),
                            [identity = std::move(identity), email = std::move(email)](
                                GatewayAuthClient& self, const Op& op, Next<std::string> done) {
                              self.accessTokenOnQueue(identity, email, op, std::move(done));
                            });
}

GatewayOperation GatewayAuthClient::signOut(std::string gatewayURL, std::string email,
                                            uint64_t generation, bool force,
                                            std::shared_ptr<Executor> replyOn,
                                            std::function<void()> completion) {
  GatewayCallback<std::monostate> adapted;
  if (completion) {
    // The void completion becomes a result callback that ignores the result; with no completion,
    // an empty callback is passed on.
    adapted = [completion = std::move(completion)](const GatewayResult<std::monostate>&) {
      completion();
    };
  }
  return start<std::monostate>(
      std::move(replyOn), std::move(adapted),
      [gatewayURL = std::move(gatewayURL), email = std::move(email), generation, force](
          GatewayAuthClient& self, const Op& op, Next<std::monostate> done) {
        self.signOutOnQueue(gatewayURL, email, generation, force, op,
                            [done] { done(std::monostate()); });
      });
}

GatewayOperation GatewayAuthClient::refreshProfile(std::string gatewayURL,
                                                   std::shared_ptr<Executor> replyOn,
                                                   GatewayCallback<UserProfile> completion) {
  return start<UserProfile>(std::move(replyOn), std::move(completion),
                            [gatewayURL = std::move(gatewayURL)](
                                GatewayAuthClient& self, const Op& op, Next<UserProfile> done) {
                              self.refreshProfileOnQueue(gatewayURL, op, std::move(done));
                            });
}

GatewayOperation GatewayAuthClient::clearCachedWebSocketAccess(std::shared_ptr<Executor> replyOn,
                                                               std::function<void()> completion) {
  GatewayCallback<std::monostate> adapted;
  if (completion) {
    adapted = [completion = std::move(completion)](const GatewayResult<std::monostate>&) {
      completion();
    };
  }
  return start<std::monostate>(std::move(replyOn), std::move(adapted),
                               [](GatewayAuthClient& self, const Op&, Next<std::monostate> done) {
                                 // Cleared inside a step because cachedTokens_ is touched only on
                                 // the queue.
                                 self.cachedTokens_.clear();
                                 done(std::monostate());
                               });
}

}  // namespace vorlane
