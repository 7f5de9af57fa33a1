#include "platform/dispatch/repeating_timer.h"

namespace vorlane {

struct RepeatingTimer::State {
  Executor* executor = nullptr;
  Duration interval{};
  Task callback;
  MonotonicTime origin;
  uint64_t nextTick = 0;
  bool stopped = false;
  ScheduledTask pending;
};

void RepeatingTimer::start(Executor& executor, Duration interval, Task callback,
                           Duration firstDelay) {
  VORLANE_CHECK(interval > Duration::zero(), "a repeating timer needs a positive interval");
  stop();
  state_ = std::make_shared<State>();
  state_->executor = &executor;
  state_->interval = interval;
  state_->callback = std::move(callback);
  state_->origin = executor.clock().now() + firstDelay;
  schedule(state_);
}

void RepeatingTimer::stop() {
  if (!state_) {
    return;
  }
  state_->stopped = true;
  state_->pending.cancel();
  state_.reset();
}

void RepeatingTimer::schedule(const std::shared_ptr<State>& state) {
  const MonotonicTime deadline = state->origin + state->interval * state->nextTick;
  std::weak_ptr<State> weak = state;
  state->pending = state->executor->postAt(deadline, [weak] {
    auto state = weak.lock();
    if (!state || state->stopped) {
      return;
    }
    // Skip every deadline that has already passed so that a stall does not cause a burst.
    const MonotonicTime now = state->executor->clock().now();
    const auto elapsed = now - state->origin;
    const uint64_t dueTick =
        elapsed < Duration::zero() ? 0 : static_cast<uint64_t>(elapsed / state->interval);
    state->nextTick = std::max(state->nextTick, dueTick) + 1;
    // Keep the state alive through the callback: it may stop or restart its timer.
    auto callback = state->callback;
    callback();
    if (!state->stopped) {
      schedule(state);
    }
  });
}

}  // namespace vorlane
