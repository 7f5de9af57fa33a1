#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vorlane {

// Callbacks registered by observers of one object, called in registration order. Confined to the
// owner's thread or queue; removing an observer from inside a notification is safe.
template <class... Args>
class ObserverList {
 public:
  using Callback = std::function<void(Args...)>;

  // Keeps the registration alive; destroying it (or calling reset) removes the observer.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<ObserverList*> owner, uint64_t id) : owner_(owner), id_(id) {}
    Subscription(Subscription&&) = default;
    Subscription& operator=(Subscription&& other) {
      reset();
      owner_ = std::move(other.owner_);
      id_ = other.id_;
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (auto owner = owner_.lock()) {
        (*owner)->callbacks_.erase(id_);
      }
      owner_.reset();
    }

   private:
    std::weak_ptr<ObserverList*> owner_;
    uint64_t id_ = 0;
  };

  ObserverList() : self_(std::make_shared<ObserverList*>(this)) {}
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  [[nodiscard]] Subscription add(Callback callback) {
    const uint64_t id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    return Subscription(self_, id);
  }

  void notify(Args... args) const {
    // Copy the ids first: a callback may remove itself or others.
    std::vector<uint64_t> ids;
    ids.reserve(callbacks_.size());
    for (const auto& [id, callback] : callbacks_) {
      ids.push_back(id);
    }
    for (uint64_t id : ids) {
      auto found = callbacks_.find(id);
      if (found != callbacks_.end()) {
        auto callback = found->second;
        callback(args...);
      }
    }
  }

  bool empty() const { return callbacks_.empty(); }

 private:
  std::shared_ptr<ObserverList*> self_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t nextId_ = 1;
};

}  // namespace vorlane
