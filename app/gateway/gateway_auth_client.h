#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config/runtime_config.h"
#include "app/core/notifications/notification_center.h"
#include "app/core/stores/keychain_store.h"
#include "app/core/stores/user_profile_store.h"
#include "app/gateway/gateway_auth_error.h"
#include "app/gateway/gateway_session.h"
#include "app/gateway/gateway_session_store.h"
#include "app/gateway/gateway_types.h"
#include "app/gateway/gateway_wire.h"
#include "app/remote/wire/modal_service_name.h"
#include "app/remote/wire/modal_video_summary.h"
#include "platform/base/bytes.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/executor.h"
#include "platform/net/http/http_client.h"

namespace vorlane {

// The handle of one asynchronous operation of the gateway client.
class GatewayOperation {
 public:
  struct State;

  GatewayOperation() = default;
  explicit GatewayOperation(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Any thread. The operation ends with the cancellation outcome at its next check, and its own
  // network request is cancelled at once. A token recovery it waits for runs on (it belongs to
  // every operation that waits for it), so such an operation ends when that recovery does.
  void cancel() const;
  bool isCancelled() const;

 private:
  std::shared_ptr<State> state_;
};

template <class T>
using GatewayCallback = std::function<void(GatewayResult<T>)>;
using GatewayStatusCallback = std::function<void(GatewayStatus)>;

// How a GatewayAuthClient is wired into the process (tests pass their own pieces).
struct GatewayAuthClientOptions {
  // Where the client's operations run; none: a new serial queue.
  std::shared_ptr<Executor> queue;
  // Where "UserProfileStoreDidChange" and "GatewaySessionEnded" are posted; none: the
  // process's default centre. Must outlive the client.
  NotificationCenter* notificationCenter = nullptr;
  // Keeps the blocks of sessions whose Keychain delete failed across restarts; none: the
  // standard user defaults. Must outlive the client.
  UserDefaults* defaults = nullptr;
};

// The one client of the account gateway: sign-up, sign-in, the Google code exchange, the
// session's access token and its refresh, sign-out, the profile, render-server tokens, the Loop
// waitlist and proxy videos.
//
// Threads. The client is a serialised object: its operations run one step at a time on its own
// queue (`Options::queue`, by default a serial queue of its own). A step that waits for the
// network hands the request to the HTTP client's worker threads and returns, so other
// operations run meanwhile; the answer comes back to the queue as the next step. Every step
// after a wait checks the operation's cancellation and the authentication epoch again. Each
// asynchronous operation may be started from any thread; its completion runs exactly once, on
// the executor the caller passes (`replyOn`), with a value or a GatewayFailure (the
// cancellation outcome included). hasRestorableSession() and forgetLocalSession() are
// synchronous, callable from any thread, and do not enter the queue.
//
// Session end. When the gateway refuses a session (a refused refresh, or an authorized request
// refused other than with "try refresh token"), the client forgets the account's local session
// and posts "GatewaySessionEnded" with a GatewaySessionEndedInfo as object; observers act only
// while its generation equals sessionEpoch().value().
//
// Locks. The epoch lock is taken before the session store's lock and the profile store's lock,
// never after; it is held while a new or refreshed session is adopted and for the whole of
// forgetLocalSession(), so a forget either clears what an adoption wrote or makes the adoption
// end with the cancellation outcome. A small leaf lock guards the cached presence of stored
// passwords.
class GatewayAuthClient final : public std::enable_shared_from_this<GatewayAuthClient> {
 public:
  using Options = GatewayAuthClientOptions;

  // `session` none: a new libcurl client. `clock.wallNow()` is the client's notion of "now" for
  // token expiry and Retry-After dates.
  static std::shared_ptr<GatewayAuthClient> create(std::shared_ptr<KeychainStoring> keychainStore,
                                                   std::shared_ptr<http::HttpClient> session,
                                                   std::shared_ptr<const Clock> clock,
                                                   ProductCapabilities capabilities,
                                                   std::shared_ptr<UserProfileStore> profileStore,
                                                   Options options = {});
  ~GatewayAuthClient();

  GatewayAuthClient(const GatewayAuthClient&) = delete;
  GatewayAuthClient& operator=(const GatewayAuthClient&) = delete;

  // A fixed address on a reserved domain: it only lets the Google exchange check and normalise
  // the gateway address before the answer names the real account.
  static constexpr std::string_view kGooglePlaceholderEmail = "google-sign-in@example.invalid";

  // Any thread.
  const AuthenticationEpoch& sessionEpoch() const { return epoch_; }
  ProductCapabilities capabilities() const { return capabilities_; }
  const std::shared_ptr<Executor>& queue() const { return queue_; }

  // --- Synchronous, any thread -----------------------------------------------------------------

  // Whether the account can be used without asking the user to sign in: false for an unusable
  // address or e-mail and for a blocked identity; true with a stored session, else with a stored
  // password; when the Keychain cannot answer, whether the cached profile is this account's.
  // Answered from values the session store keeps current; no network.
  bool hasRestorableSession(std::string_view gatewayURL, std::string_view email);

  // Raises the epoch and, under the epoch lock, blocks and deletes the account's stored session,
  // deletes its stored passwords and the cached profile (all failures ignored); then posts
  // "UserProfileStoreDidChange". Leaves the in-memory binding and tokens, which the block and
  // the raised epoch make unusable. Returns the new epoch value.
  uint64_t forgetLocalSession(std::string_view gatewayURL, std::string_view email);

  // The Keychain accounts a stored password for the account may be under: the given e-mail, the
  // cached profile's e-mail and the identity's e-mail, each trimmed, kept in that order when its
  // lower-cased form is the identity's e-mail (letter case kept, not de-duplicated).
  std::vector<std::string> storedPasswordAccounts(std::string_view identityEmail,
                                                  std::optional<std::string_view> givenEmail) const;
  // The first candidate with a non-empty stored value, as (account, password); a Keychain read
  // error ends the lookup.
  Result<std::optional<std::pair<std::string, std::string>>, KeychainStoreError> storedPassword(
      std::string_view identityEmail, std::optional<std::string_view> givenEmail);

  // --- Sign-up, sign-in and the session ----------------------------------------------------------

  // An empty password fails with missingPassword before anything else.
  GatewayOperation signUp(std::string gatewayURL, std::string email, std::string password,
                          std::optional<std::string> firstName, std::optional<std::string> lastName,
                          std::shared_ptr<Executor> replyOn,
                          GatewayCallback<GatewayAuthenticationResult> completion);
  GatewayOperation signIn(std::string gatewayURL, std::string email, std::string password,
                          std::shared_ptr<Executor> replyOn,
                          GatewayCallback<GatewayAuthenticationResult> completion);
  // The gateway half of Google sign-in: trades the authorization code (with its PKCE verifier)
  // for a session of the account the profile names.
  GatewayOperation exchangeGoogleCode(std::string gatewayURL, std::string code,
                                      std::string redirectURI, std::string codeVerifier,
                                      std::string clientType, std::shared_ptr<Executor> replyOn,
                                      GatewayCallback<GatewayAuthenticationResult> completion);

  // The account's access token: the held one while more than 60 s of it remain, else one
  // recovery (refresh token, or a stored password) shared by every caller that needs it.
  GatewayOperation accessToken(GatewaySessionIdentity identity, std::optional<std::string> email,
                               std::shared_ptr<Executor> replyOn,
                               GatewayCallback<std::string> completion);

  // Acts only with `force` or while the epoch still equals `generation`: drops the in-memory
  // session and the stored credentials, clears the profile (with notification), then tells the
  // gateway with the access token it held (3 s, outcome ignored). Never fails.
  GatewayOperation signOut(std::string gatewayURL, std::string email, uint64_t generation,
                           bool force, std::shared_ptr<Executor> replyOn,
                           std::function<void()> completion);

  // The launch-time check of a stored session: the cached profile's account, fetched anew.
  GatewayOperation refreshProfile(std::string gatewayURL, std::shared_ptr<Executor> replyOn,
                                  GatewayCallback<UserProfile> completion);

  // --- Render servers, waitlist, videos ----------------------------------------------------------

  GatewayOperation webSocketEndpoint(ModalServiceName service, RuntimeConfig config,
                                     std::shared_ptr<Executor> replyOn,
                                     GatewayCallback<WebSocketEndpoint> completion);
  GatewayOperation clearCachedWebSocketAccess(std::shared_ptr<Executor> replyOn,
                                              std::function<void()> completion);
  GatewayOperation joinLoopWaitlist(std::string email, RuntimeConfig config,
                                    std::shared_ptr<Executor> replyOn,
                                    GatewayStatusCallback completion);
  GatewayOperation uploadVideo(SharedBytes content, std::string fileName, std::string contentType,
                               RuntimeConfig config, std::shared_ptr<Executor> replyOn,
                               GatewayCallback<UploadedVideoSummary> completion);
  GatewayOperation listVideos(RuntimeConfig config, std::shared_ptr<Executor> replyOn,
                              GatewayCallback<std::vector<ModalVideoSummary>> completion);

 private:
  using Op = std::shared_ptr<GatewayOperation::State>;
  template <class T>
  using Next = std::function<void(GatewayResult<T>)>;
  using RequestBuilder = std::function<http::Request(const std::string& accessToken)>;
  struct RecoveryTask;

  GatewayAuthClient(std::shared_ptr<KeychainStoring> keychainStore,
                    std::shared_ptr<http::HttpClient> session, std::shared_ptr<const Clock> clock,
                    ProductCapabilities capabilities,
                    std::shared_ptr<UserProfileStore> profileStore, Options options);

  template <class T, class Body>
  GatewayOperation start(std::shared_ptr<Executor> replyOn, GatewayCallback<T> completion,
                         Body body);

  // Core (queue).
  uint64_t epochValue() const;
  bool stillCurrent(const Op& op, uint64_t generation) const;
  void invalidateInFlight();
  uint64_t beginAuthentication();
  void endAttempt(uint64_t generation);
  // `done`, run after ending the authentication attempt of `generation` (while this client lives).
  Next<GatewayAuthenticationResult> endingAttempt(uint64_t generation,
                                                  Next<GatewayAuthenticationResult> done);
  // Hands a failed result, or a cancellation once `op` was cancelled or the epoch moved past
  // `generation`, to `next`; true when the caller may go on with the result's value.
  template <class T, class U>
  bool proceeds(const GatewayResult<T>& result, const Op& op, uint64_t generation,
                const Next<U>& next) const;
  GatewayStatus adoptIdentity(const GatewaySessionIdentity& identity);
  void perform(http::Request request, const Op& op, Next<http::Response> next);
  std::chrono::nanoseconds remaining(WallTime expiry) const;
  WallTime now() const { return clock_->wallNow(); }

  // Session life cycle (queue).
  void signUpOnQueue(const std::string& gatewayURL, const std::string& email,
                     const std::string& password, const std::optional<std::string>& firstName,
                     const std::optional<std::string>& lastName, const Op& op,
                     Next<GatewayAuthenticationResult> done);
  void signInOnQueue(const std::string& gatewayURL, const std::string& email,
                     const std::string& password, const Op& op,
                     Next<GatewayAuthenticationResult> done);
  void exchangeOnQueue(const std::string& gatewayURL, const std::string& code,
                       const std::string& redirectURI, const std::string& codeVerifier,
                       const std::string& clientType, const Op& op,
                       Next<GatewayAuthenticationResult> done);
  void passwordSignIn(const GatewaySessionIdentity& identity, const std::string& password,
                      const Op& op, Next<GatewaySessionTokens> next);
  GatewayResult<GatewayAuthenticationResult> adoptNewSession(const GatewaySessionIdentity& identity,
                                                             const GatewaySessionTokens& tokens,
                                                             const UserProfile& profile,
                                                             StoredGatewaySession::Method method,
                                                             uint64_t generation, const Op& op);
  void accessTokenOnQueue(const GatewaySessionIdentity& identity,
                          const std::optional<std::string>& email, const Op& op,
                          Next<std::string> next);
  void recoverAccessToken(const GatewaySessionIdentity& identity,
                          const std::optional<std::string>& email, Next<std::string> next);
  void finishRecovery(const std::shared_ptr<RecoveryTask>& task, GatewayResult<std::string> result);
  void refreshSession(const GatewaySessionIdentity& identity,
                      const std::optional<std::string>& email, uint64_t generation, const Op& op,
                      Next<std::string> next);
  GatewayResult<std::string> adoptRefreshedTokens(const GatewaySessionIdentity& identity,
                                                  const GatewaySessionTokens& tokens,
                                                  StoredGatewaySession::Method method,
                                                  uint64_t generation, const Op& op);
  // Under epoch_.mutex_: unless `op` was cancelled or the epoch moved past `generation`, stores
  // the session and makes it the one held.
  GatewayStatus adoptSessionLocked(const GatewaySessionIdentity& identity,
                                   const GatewaySessionTokens& tokens,
                                   StoredGatewaySession::Method method, uint64_t generation,
                                   const Op& op);
  void endSession(const std::string& gateway, const std::string& email);
  void signOutOnQueue(const std::string& gatewayURL, const std::string& email, uint64_t generation,
                      bool force, const Op& op, std::function<void()> done);

  // Authorized requests (queue).
  void performAuthorized(const GatewaySessionIdentity& identity, std::optional<std::string> email,
                         RequestBuilder makeRequest, const Op& op, Next<http::Response> next);
  void retryAuthorized(const GatewaySessionIdentity& identity, uint64_t generation,
                       const RequestBuilder& makeRequest, const std::string& token, const Op& op,
                       Next<http::Response> next);
  void refreshProfileOnQueue(const std::string& gatewayURL, const Op& op, Next<UserProfile> done);
  void wsAccess(ModalServiceName service, const RuntimeConfig& config, const Op& op,
                Next<ModalWSAccess> next);

  // Keychain and profile helpers (any thread).
  void deleteStoredPassword(const std::string& account);
  Result<bool, KeychainStoreError> hasStoredPassword(std::string_view identityEmail,
                                                     std::optional<std::string_view> givenEmail);
  void postProfileDidChange();

  const std::shared_ptr<KeychainStoring> keychain_;
  const std::shared_ptr<const Clock> clock_;
  const ProductCapabilities capabilities_;
  const std::shared_ptr<UserProfileStore> profileStore_;
  NotificationCenter& center_;
  GatewaySessionStore sessionStore_;
  AuthenticationEpoch epoch_;
  // The queue outlives the HTTP client, so cancelled requests can still post their answers.
  std::shared_ptr<Executor> queue_;
  std::shared_ptr<http::HttpClient> http_;

  // Touched only on the queue.
  bool isAuthenticating_ = false;
  std::optional<GatewaySessionIdentity> identity_;
  std::optional<GatewaySessionTokens> tokens_;
  std::map<ModalServiceName, ModalWSAccess> cachedTokens_;
  std::shared_ptr<RecoveryTask> recovery_;
  uint64_t nextRecoveryId_ = 0;

  // Whether a stored password exists under a Keychain account, as far as this process knows.
  std::mutex passwordLock_;
  std::map<std::string, bool, std::less<>> passwordPresence_;
};

}  // namespace vorlane
