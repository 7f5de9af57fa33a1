#pragma once

#include <cstdint>

namespace vorlane {

// Thins repeated failure logs: occurrence n (counted from 1) is logged when it is among the
// first `firstCount`, or a multiple of `every` after that ("first 3, then every 100th").
class LogThinner {
 public:
  constexpr LogThinner(uint64_t firstCount, uint64_t every)
      : firstCount_(firstCount), every_(every) {}

  constexpr bool shouldLog(uint64_t occurrence) const {
    return occurrence >= 1 &&
           (occurrence <= firstCount_ || (every_ > 0 && occurrence % every_ == 0));
  }

  // Counts one more occurrence and tells whether to log it.
  bool record() { return shouldLog(++count_); }
  uint64_t count() const { return count_; }
  void reset() { count_ = 0; }

 private:
  uint64_t firstCount_;
  uint64_t every_;
  uint64_t count_ = 0;
};

}  // namespace vorlane
