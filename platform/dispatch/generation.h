#pragma once

#include <cstdint>

namespace vorlane {

// Drops stale asynchronous results. The owner advances the counter on its own queue whenever
// earlier work becomes obsolete; work captures current() by value when it starts, and its result
// is used only when isCurrent() still holds for that value on the owner's queue.
class GenerationCounter {
 public:
  uint64_t current() const { return value_; }
  uint64_t advance() { return ++value_; }
  bool isCurrent(uint64_t generation) const { return generation == value_; }

 private:
  uint64_t value_ = 0;
};

}  // namespace vorlane
