/*
 * Helpers and a fixture for gateway client tests, built around a fake gateway reached over real
 * HTTP. The free functions build session headers and profile bodies that the fake gateway sends
 * back. RecordingHttpClient sits between the client and the network and keeps every request for
 * later checks. GatewayClientTest wires the client to the test's manual executor. A test scripts
 * fake answers, starts an operation with a Pending callback, then drives the executor through
 * finish or driveUntil until the result arrives.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logging/log_center.h"
#include "app/core/notifications/notification_center.h"
#include "app/core/stores/user_profile_store.h"
#include "app/gateway/gateway_auth_client.h"
#include "platform/crypto/crypto.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/net/http/curl_http_client.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/fakes/keychain/in_memory_keychain.h"

namespace vorlane::testing {

// The gateway's session headers for a front token whose access expiry is `expiresAt`.
inline std::string frontTokenFor(WallTime expiresAt) {
  // The access expiry goes into the token as fractional milliseconds since the epoch. For example,
  // an expiry 1.5 s after the epoch gives an "ate" of 1500.
  const double ms = std::chrono::duration<double, std::milli>(expiresAt.time_since_epoch()).count();
  // The uid and the empty "up" object are fixed, so tests differ only in the expiry.
  nlohmann::json json = {{"uid", "user-1"}, {"ate", ms}, {"up", nlohmann::json::object()}};
  std::string text = json.dump();
  // The front token is the base64 of the compact JSON text, without any signature.
  return crypto::base64Encoded(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline std::string frontTokenJSON(const std::string& json) {
  return crypto::base64Encoded(reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

// Takes the response by value, so each call adds the three session headers to its own copy.
inline FakeResponse withSession(FakeResponse response, const std::string& access,
                                const std::string& refresh, WallTime expiresAt) {
  response.withHeader("st-access-token", access)
      .withHeader("st-refresh-token", refresh)
      .withHeader("front-token", frontTokenFor(expiresAt));
  return response;
}

// Defaults to id 7 and fixed names, so a test only has to choose the email that the profile must
// match.
inline std::string userJSON(const std::string& email, int id = 7) {
  return R"({"id":)" + std::to_string(id) + R"(,"email":")" + email +
         R"(","first_name":"Ada","last_name":"Lovelace"})";
}

// Records what the client asked the transport for (time-outs included), then sends it for real.
class RecordingHttpClient final : public http::HttpClient {
 public:
  // The request is copied under the lock before it is moved on. A test reading requests() from
  // another thread never sees a half-added entry.
  http::RequestHandle send(http::Request request, std::shared_ptr<Executor> replyOn,
                           http::Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return inner_.send(std::move(request), std::move(replyOn), std::move(completion));
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Searches from newest to oldest, so a test that hits one endpoint twice gets the latest
  // attempt.
  std::optional<http::Request> last(std::string_view pathSuffix) const {
    std::lock_guard lock(mutex_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      // Compares only the end of the full URL, so "/auth/me" matches whatever the base URL is.
      if (it->url.size() >= pathSuffix.size() &&
          it->url.compare(it->url.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0) {
        return *it;
      }
    }
    return std::nullopt;
  }

 private:
  // Every request really goes through curl to the fake gateway's listening address.
  http::CurlHttpClient inner_;
  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
};

// The result slot of one asynchronous operation.
template <class T>
struct Pending {
  // The slot is shared so that callbacks copied into the client keep writing to it even after the
  // Pending object itself is copied or goes away.
  std::shared_ptr<std::optional<GatewayResult<T>>> slot =
      std::make_shared<std::optional<GatewayResult<T>>>();
  GatewayCallback<T> callback() const {
    auto s = slot;
    // Each callback holds its own reference to the slot. A second call would overwrite the first
    // result.
    return [s](GatewayResult<T> result) { s->emplace(std::move(result)); };
  }
  bool ready() const { return slot->has_value(); }
};

// A gateway client wired to a fake gateway, an in-memory Keychain, private defaults and a private
// notification centre. Its queue is the test's manual executor, so every step of the client runs
// on the test thread while the executor is driven.
class GatewayClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ada@example.com";

  GatewayClientTest() {
    // Keeps test runs from writing log files.
    LogCenter::shared().setFileLoggingEnabled(false);
    // A random UUID gives each test its own folder, so tests running in parallel never share a
    // defaults file.
    folder_ =
        std::filesystem::temp_directory_path() / ("vorlane-gateway-test-" + crypto::randomUuid());
    std::filesystem::create_directories(folder_);
    defaults = std::make_unique<UserDefaults>(folder_ / "defaults.json");
    // The profile store refers to *defaults and center, so both must exist first. makeClient then
    // needs defaults and profiles.
    profiles = std::make_shared<UserProfileStore>(*defaults, center);
    client = makeClient();
    config.gatewayURL = gateway.baseURL();
    config.gatewayEmail = kEmail;
    // Clears the demo server so only the fake gateway URL is configured.
    config.demoServerURL.reset();
  }

  ~GatewayClientTest() override {
    // The client is released first, and the executor is then drained. Any work it queued while
    // being torn down runs while the keychain, transport and folder still exist.
    client.reset();
    executor->runUntilIdle();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::shared_ptr<GatewayAuthClient> makeClient(ProductCapabilities capabilities = {true}) {
    GatewayAuthClient::Options options;
    options.queue = executor;
    options.notificationCenter = &center;
    options.defaults = defaults.get();
    return GatewayAuthClient::create(keychain, transport, executor->sharedClock(), capabilities,
                                     profiles, options);
  }

  WallTime now() const { return executor->fakeClock().wallNow(); }
  WallTime inOneHour() const { return now() + std::chrono::hours(1); }

  GatewaySessionIdentity identity(const std::string& email = kEmail) const {
    // value() throws if the fake gateway's URL and the email do not form an identity, which fails
    // the test at once.
    return GatewaySessionIdentity::make(gateway.baseURL(), email).value();
  }

  template <class T>
  GatewayResult<T> finish(const Pending<T>& pending) {
    // If the operation never completes, the test is marked failed but keeps running.
    EXPECT_TRUE(executor->runUntil([&] { return pending.ready(); }))
        << "the operation did not complete";
    // When nothing arrived, returns a synthetic invalid-response failure so callers still get a
    // value to inspect.
    if (!pending.ready()) {
      return fail(GatewayFailure(GatewayAuthError::invalidResponse("test: no completion")));
    }
    return **pending.slot;
  }

  // Runs the client's steps as answers arrive until `done` holds, for waits on the fake
  // gateway's own threads (a request reaching a latch) that post nothing to the executor.
  bool driveUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The deadline is measured on the steady clock. Work on the fake gateway's threads takes real
    // time, while the executor's clock is a fake one.
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < giveUp) {
      // Runs queued steps in 5 ms slices so the condition is checked again even when nothing was
      // posted.
      if (executor->runUntil(done, std::chrono::milliseconds(5))) {
        return true;
      }
    }
    // One last check after the time limit, so a condition that became true at the very end still
    // counts.
    return done();
  }

  // Scripts a successful sign-in (endpoints 2 and 3) and runs it.
  GatewayAuthenticationResult signIn(const std::string& access = "access-1",
                                     const std::string& refresh = "refresh-1",
                                     std::optional<WallTime> expiresAt = std::nullopt,
                                     const std::string& email = kEmail) {
    // The session expires an hour after the fake clock's now unless the test gives its own expiry.
    gateway.respond("POST", "/api/v1/auth/sign-in",
                    withSession(FakeResponse::json(200, "{}"), access, refresh,
                                expiresAt.value_or(inOneHour())));
    // The /me answer carries the normalized email, so the profile agrees with the identity the
    // client derives from the raw email.
    gateway.respond("GET", "/api/v1/auth/me",
                    FakeResponse::json(200, userJSON(normalizedIdentityEmail(email))));
    Pending<GatewayAuthenticationResult> pending;
    client->signIn(gateway.baseURL(), email, "secret", executor, pending.callback());
    auto result = finish(pending);
    // A failed sign-in is reported here and turned into a default result, so the calling test can
    // go on.
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() ? result.value() : GatewayAuthenticationResult{};
  }

  // Puts a stored session in the Keychain, as an earlier run of the application would have left.
  void storeSession(const std::string& refresh = "stored-refresh",
                    StoredGatewaySession::Method method = StoredGatewaySession::Method::password) {
    // The front token's expiry is five hours before now, so the stored access has already lapsed
    // when the client loads it.
    StoredGatewaySession session{identity(), refresh, frontTokenFor(now() - std::chrono::hours(5)),
                                 method};
    keychain->setItem(identity().accountKey(), *session.encoded());
  }

  GatewayResult<std::vector<ModalVideoSummary>> listVideos() {
    Pending<std::vector<ModalVideoSummary>> pending;
    client->listVideos(config, executor, pending.callback());
    return finish(pending);
  }

  // Declared before client, so the executor outlives the client even when members are destroyed in
  // reverse order.
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<RecordingHttpClient> transport = std::make_shared<RecordingHttpClient>();
  NotificationCenter center;
  std::unique_ptr<UserDefaults> defaults;
  std::shared_ptr<UserProfileStore> profiles;
  FakeGateway gateway;
  RuntimeConfig config;
  std::shared_ptr<GatewayAuthClient> client;

 private:
  std::filesystem::path folder_;
};

}  // namespace vorlane::testing
