/*
 * Collects log entries for tests: CapturingLogSink appends each entry it receives under a mutex
 * and hands back copies, so a test thread can read while other threads log. ScopedLogCapture
 * registers a fresh sink with the shared LogCenter in its constructor and unregisters it in its
 * destructor, so only entries logged during its lifetime are captured.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/logging/log_center.h"

namespace vorlane::testing {

// Records every entry handed to it, from any thread.
class CapturingLogSink : public LogSink {
 public:
  void receive(const LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }

  std::vector<LogEntry> entries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it after the lock is released.
    return entries_;
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& entry : entries_) {
      result.push_back(entry.message);
    }
    return result;
  }

  // Entries whose message equals `message`, or starts with it when `prefix` is set.
  size_t count(const std::string& message, bool prefix = false) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
          // rfind from position 0 is a prefix test: "fetch" matches "fetch failed"; with prefix
          // set, an empty message matches every entry.
          return prefix ? e.message.rfind(message, 0) == 0 : e.message == message;
        }));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Captures every entry logged through LogCenter while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()) {
    // The sink is held by shared_ptr so LogCenter and this object can both refer to it.
    LogCenter::shared().addSink(sink_);
  }
  ~ScopedLogCapture() { LogCenter::shared().removeSink(sink_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingLogSink& sink() { return *sink_; }
  // Lets a test write capture->messages() without calling sink() first.
  CapturingLogSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
};

}  // namespace vorlane::testing
