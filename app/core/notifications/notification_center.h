#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/executor.h"

namespace vorlane {

namespace notifications {
// Object: the stored UserProfile, or none when no profile is stored.
inline constexpr std::string_view kUserProfileStoreDidChange = "UserProfileStoreDidChange";
inline constexpr std::string_view kGatewaySessionEnded = "GatewaySessionEnded";
}  // namespace notifications

struct Notification {
  std::string name;
  // Whatever the poster attached; empty when it attached nothing.
  std::any object;
};

// Process-wide named notifications. Posting is thread-safe and never waits for observers: each
// observer receives the notification as a task on the executor it chose when it registered.
class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  // Keeps an observer registered; destroying it or calling reset() removes the observer.
  // Deliveries already queued on the observer's executor are dropped once it is removed, so an
  // observer that removes itself on its own executor receives nothing afterwards.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void reset();
    bool isActive() const;

   private:
    friend class NotificationCenter;
    struct Registration;
    explicit Subscription(std::shared_ptr<Registration> registration);
    std::shared_ptr<Registration> registration_;
  };

  // The default centre of the process.
  static NotificationCenter& shared();

  // A private centre (tests).
  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls `callback` on `executor` for every later post of `name`. The centre keeps the executor
  // alive while the subscription is active.
  [[nodiscard]] Subscription observe(std::string_view name, std::shared_ptr<Executor> executor,
                                     Callback callback);

  // Hands the notification to every observer of the name, in registration order.
  void post(std::string_view name, std::any object = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlane
