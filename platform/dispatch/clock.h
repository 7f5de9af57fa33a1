#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorlane {

// Monotonic time (CLOCK_MONOTONIC, the host clock): intervals, deadlines, timers. It does not
// advance while the machine sleeps.
using MonotonicTime = std::chrono::steady_clock::time_point;
// Wall-clock time: only for time stamps shown to people and for token expiry.
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // CLOCK_MONOTONIC.
  virtual MonotonicTime now() const = 0;
  // CLOCK_BOOTTIME: like now(), but counts time spent asleep.
  virtual Duration continuousNow() const = 0;
  virtual WallTime wallNow() const = 0;

  // Nanoseconds of now() since the clock's epoch (boot): the "uptime nanoseconds" stamped on
  // frames.
  uint64_t uptimeNanos() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  static const std::shared_ptr<const SystemClock>& shared();

  MonotonicTime now() const override;
  Duration continuousNow() const override;
  WallTime wallNow() const override;
};

// A clock that moves only when a test says so. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary non-zero uptime and a fixed wall time, so tests never see time 0.
  FakeClock();

  MonotonicTime now() const override;
  Duration continuousNow() const override;
  WallTime wallNow() const override;

  // Moves the monotonic, continuous and wall clocks forward together.
  void advance(Duration delta);
  // Moves only the wall clock (forwards or backwards), as a user or NTP changing the time would.
  void setWallTime(WallTime time);
  // Moves only the continuous clock, as a sleep of the machine would.
  void sleepFor(Duration delta);

 private:
  mutable std::mutex mutex_;
  MonotonicTime monotonic_;
  Duration continuous_;
  WallTime wall_;
};

}  // namespace vorlane
