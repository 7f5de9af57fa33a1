#pragma once

// Pieces shared by the gateway client's source files; not part of its interface.

#include <atomic>
#include <mutex>

#include "app/gateway/gateway_auth_client.h"
#include "platform/base/fatal.h"

namespace vorlane {

struct GatewayOperation::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  http::RequestHandle request;

  void cancel() {
    cancelled.store(true);
    http::RequestHandle handle;
    {
      std::lock_guard lock(mutex);
      handle = request;
    }
    handle.cancel();
  }

  bool isCancelled() const { return cancelled.load(); }

  // The operation's request in flight, so that cancel() can reach it.
  void attach(const http::RequestHandle& handle) {
    {
      std::lock_guard lock(mutex);
      request = handle;
    }
    if (cancelled.load()) {
      handle.cancel();
    }
  }
};

// One running access-token recovery; every operation that needs it waits for its result.
struct GatewayAuthClient::RecoveryTask {
  uint64_t id = 0;
  Op context;
  std::vector<Next<std::string>> waiters;
};

namespace gateway_internal {

inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
inline constexpr auto kSignOutTimeout = std::chrono::seconds(3);
inline constexpr auto kUploadTimeout = std::chrono::seconds(120);
// The held access token and a cached render token are used only while more than this remains.
inline constexpr auto kReuseMargin = std::chrono::seconds(60);
// Answers of the gateway are small; a video list of thousands of entries still fits.
inline constexpr size_t kMaxResponseBytes = 8u * 1024u * 1024u;

// base + path, the gateway address having no query or fragment.
std::string endpointURL(const std::string& base, std::string_view path);

// A request with the conventions of every gateway call: "st-auth-mode: header", the bearer
// token when given, a JSON body with its content type when given, 30 s.
http::Request gatewayRequest(http::Method method, const std::string& base, std::string_view path,
                             const std::optional<std::string>& bearer,
                             const std::optional<std::map<std::string, std::string>>& json);

// The profile of a user-profile body, refused as an invalid response when it names another
// account than `identity`.
GatewayResult<UserProfile> accountProfileFromBody(const Bytes& body,
                                                  const GatewaySessionIdentity& identity);

}  // namespace gateway_internal

template <class T, class U>
bool GatewayAuthClient::proceeds(const GatewayResult<T>& result, const Op& op, uint64_t generation,
                                 const Next<U>& next) const {
  if (!result.ok()) {
    next(fail(result.error()));
    return false;
  }
  if (!stillCurrent(op, generation)) {
    next(fail(GatewayFailure::cancelled()));
    return false;
  }
  return true;
}

template <class T, class Body>
GatewayOperation GatewayAuthClient::start(std::shared_ptr<Executor> replyOn,
                                          GatewayCallback<T> completion, Body body) {
  VORLANE_CHECK(replyOn != nullptr, "a gateway operation needs an executor for its completion");
  auto op = std::make_shared<GatewayOperation::State>();
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  Next<T> done = [replyOn, completion = std::move(completion), delivered](GatewayResult<T> result) {
    VORLANE_CHECK(!delivered->exchange(true), "a gateway operation completed twice");
    if (completion) {
      replyOn->post([completion, result = std::move(result)] { completion(result); });
    }
  };
  queue_->post([weak = weak_from_this(), op, body = std::move(body), done] {
    auto self = weak.lock();
    if (!self) {
      done(fail(GatewayFailure::cancelled()));
      return;
    }
    body(*self, op, done);
  });
  return GatewayOperation(op);
}

}  // namespace vorlane
