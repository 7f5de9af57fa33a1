/*
 * SystemClock reads the machine's steady, boot-time and system clocks. FakeClock keeps three
 * values under its own mutex, which move only through advance, setWallTime and sleepFor.
 */
#include "platform/dispatch/clock.h"

#include <time.h>

namespace vorlane {

const std::shared_ptr<const SystemClock>& SystemClock::shared() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

MonotonicTime SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

Duration SystemClock::continuousNow() const {
  timespec spec{};
  clock_gettime(CLOCK_BOOTTIME, &spec);
  // Seconds and nanoseconds are summed, e.g. 5 s and 250000000 ns give 5250000000 ns.
  return std::chrono::seconds(spec.tv_sec) + std::chrono::nanoseconds(spec.tv_nsec);
}

WallTime SystemClock::wallNow() const {
  return std::chrono::system_clock::now();
}

// The monotonic and continuous clocks start at one hour rather than zero, and the wall clock at a
// fixed noon.
FakeClock::FakeClock()
    : monotonic_(std::chrono::hours(1)),
      continuous_(std::chrono::hours(1)),
      wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::hours(12)) {}

MonotonicTime FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

Duration FakeClock::continuousNow() const {
  std::lock_guard lock(mutex_);
  return continuous_;
}

WallTime FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::advance(Duration delta) {
  std::lock_guard lock(mutex_);
  monotonic_ += delta;
  continuous_ += delta;
  // Converting to the wall clock's tick may drop any part of delta finer than that tick.
  wall_ += std::chrono::duration_cast<WallTime::duration>(delta);
}

void FakeClock::setWallTime(WallTime time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
}

// The monotonic value stays put, as it would while the machine sleeps.
void FakeClock::sleepFor(Duration delta) {
  std::lock_guard lock(mutex_);
  continuous_ += delta;
  wall_ += std::chrono::duration_cast<WallTime::duration>(delta);
}

}  // namespace vorlane
