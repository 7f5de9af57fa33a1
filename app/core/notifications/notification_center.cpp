/*
 * Keeps named observers in a shared State, keyed by ids that only grow. Each entry holds its name,
 * executor, callback and a Registration that it shares with the caller's Subscription. post copies
 * the matching observers under the mutex, then, outside it, queues one task per observer on that
 * observer's executor. Each task checks the Registration's active flag before calling back, so
 * Subscription::reset, which clears the flag and then erases the entry, also silences deliveries
 * already queued. A Registration refers to the State only weakly, so a subscription that outlives
 * its centre still resets.
 */
#include "app/core/notifications/notification_center.h"

#include <atomic>
#include <map>

namespace vorlane {

struct NotificationCenter::Subscription::Registration {
  std::weak_ptr<NotificationCenter::State> center;
  uint64_t id = 0;
  // Cleared on removal; queued deliveries check it before calling back.
  std::atomic<bool> active{true};
};

struct NotificationCenter::State {
  struct Observer {
    std::string name;
    std::shared_ptr<Executor> executor;
    std::shared_ptr<const Callback> callback;
    std::shared_ptr<Subscription::Registration> registration;
  };

  std::mutex mutex;
  std::map<uint64_t, Observer> observers;
  // Ids start at 1 and only grow, so they are never reused within a centre, and a stale id can
  // never remove a later observer.
  uint64_t nextId = 1;

  // An id that is already gone, for example one swapped out by the destructor, returns without
  // effect.
  void remove(uint64_t id) {
    Observer removed;
    {
      std::lock_guard lock(mutex);
      auto found = observers.find(id);
      if (found == observers.end()) {
        return;
      }
      removed = std::move(found->second);
      observers.erase(found);
    }
    // `removed` (and the executor it may hold last) is released here, outside the lock.
  }
};

NotificationCenter::Subscription::Subscription(std::shared_ptr<Registration> registration)
    : registration_(std::move(registration)) {}

// The held observer is removed before this subscription takes over the other's registration.
// Self-assignment is skipped so the subscription doesn't remove its own observer.
NotificationCenter::Subscription& NotificationCenter::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    registration_ = std::move(other.registration_);
  }
  return *this;
}

NotificationCenter::Subscription::~Subscription() {
  reset();
}

// Moving the registration out first makes a second reset a no-op. The flag is cleared even when
// the centre is gone and lock() yields nothing, so queued deliveries are dropped either way.
void NotificationCenter::Subscription::reset() {
  if (!registration_) {
    return;
  }
  auto registration = std::move(registration_);
  registration->active.store(false);
  if (auto center = registration->center.lock()) {
    center->remove(registration->id);
  }
}

bool NotificationCenter::Subscription::isActive() const {
  return registration_ && registration_->active.load();
}

NotificationCenter& NotificationCenter::shared() {
  // Never destroyed: observers may be removed during the process's exit.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

// Observers are swapped out under the mutex and deactivated afterwards, so their queued tasks do
// nothing. Surviving Subscriptions later find the State gone when they reset.
NotificationCenter::~NotificationCenter() {
  std::map<uint64_t, State::Observer> observers;
  {
    std::lock_guard lock(state_->mutex);
    observers.swap(state_->observers);
  }
  for (auto& [id, observer] : observers) {
    observer.registration->active.store(false);
  }
}

// The callback is held in a shared_ptr, so every queued task shares one function rather than
// copying it.
NotificationCenter::Subscription NotificationCenter::observe(std::string_view name,
                                                             std::shared_ptr<Executor> executor,
                                                             Callback callback) {
  VORLANE_CHECK(executor != nullptr, "an observer needs an executor");
  auto registration = std::make_shared<Subscription::Registration>();
  registration->center = state_;
  {
    std::lock_guard lock(state_->mutex);
    registration->id = state_->nextId++;
    state_->observers.emplace(
        registration->id,
        State::Observer{std::string(name), std::move(executor),
                        std::make_shared<const Callback>(std::move(callback)), registration});
  }
  return Subscription(std::move(registration));
}

// Matches are copied under the mutex and posted after it is released, so no executor or callback
// runs while the mutex is held. The map is iterated by ascending id, which is registration order.
// An observer removed after the copy still gets a task, but that task skips the callback once the
// flag is cleared.
void NotificationCenter::post(std::string_view name, std::any object) {
  std::vector<State::Observer> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, observer] : state_->observers) {
      if (observer.name == name) {
        targets.push_back(observer);
      }
    }
  }
  if (targets.empty()) {
    return;
  }
  // Every observer receives the same immutable notification.
  auto notification =
      std::make_shared<const Notification>(Notification{std::string(name), std::move(object)});
  for (auto& target : targets) {
    target.executor->post(
        [registration = target.registration, callback = target.callback, notification] {
          if (registration->active.load()) {
            (*callback)(*notification);
          }
        });
  }
}

}  // namespace vorlane
