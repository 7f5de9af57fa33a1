#pragma once

#include <memory>

#include "platform/dispatch/executor.h"

namespace vorlane {

// A strict repeating timer: it fires at start + k * interval on the executor's clock, so late
// firings never push later ones back (no drift). When the executor falls behind by more than an
// interval, the missed deadlines collapse into one late firing instead of a burst.
//
// Start, stop and destruction happen on the executor; the callback runs there too. Stopping (or
// destroying) the timer guarantees the callback does not run again.
class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  ~RepeatingTimer() { stop(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Fires first after `firstDelay` (zero fires at once, as a posted task), then every `interval`.
  void start(Executor& executor, Duration interval, Task callback,
             Duration firstDelay = Duration::zero());
  void stop();
  bool isRunning() const { return state_ != nullptr; }

 private:
  struct State;
  static void schedule(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vorlane
