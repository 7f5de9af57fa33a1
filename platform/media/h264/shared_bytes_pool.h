#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/bytes.h"

namespace vorlane {

// Hands out immutable shared payloads whose memory is reused once every holder has let go, so a
// producer of one payload per frame allocates nothing on steady state. The pool itself is used
// from one thread; holders may release their payloads on any thread.
class SharedBytesPool {
 public:
  // `initialCapacity`: bytes reserved in each new payload, so that typical payloads fit without
  // growing it.
  explicit SharedBytesPool(size_t maxKept = 8, size_t initialCapacity = 0)
      : maxKept_(maxKept), initialCapacity_(initialCapacity) {
    entries_.reserve(maxKept);
  }

  // A payload holding a copy of `bytes`.
  SharedBytes copyOf(std::span<const uint8_t> bytes) {
    for (const auto& entry : entries_) {
      // Only the pool holds this one, and nobody can take a new reference to it but the pool.
      if (entry.use_count() == 1) {
        // Pairs with the release of the last holder's reference, so its reads come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        entry->assign(bytes.begin(), bytes.end());
        return entry;
      }
    }
    auto fresh = std::make_shared<Bytes>();
    fresh->reserve(std::max(initialCapacity_, bytes.size()));
    fresh->assign(bytes.begin(), bytes.end());
    if (entries_.size() < maxKept_) {
      entries_.push_back(fresh);
    }
    return fresh;
  }

 private:
  size_t maxKept_;
  size_t initialCapacity_;
  std::vector<std::shared_ptr<Bytes>> entries_;
};

}  // namespace vorlane
