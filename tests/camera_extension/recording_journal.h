/*
 * Test journal writer that stores each write as an Entry holding copies of subsystem, category,
 * priority and message, so tests can hand it in where a JournalWriter is expected and then inspect
 * what was logged. One mutex guards the vector, so writes from other threads cannot race with
 * reads; each reader returns a copy or a count, never a reference into the stored entries.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/journal/journal.h"

namespace vorlane::testing {

// Keeps every journal entry written through it.
class RecordingJournal final : public JournalWriter {
 public:
  struct Entry {
    std::string subsystem;
    std::string category;
    JournalPriority priority;
    std::string message;
  };

  void write(std::string_view subsystem, std::string_view category, JournalPriority priority,
             std::string_view message) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(
        Entry{std::string(subsystem), std::string(category), priority, std::string(message)});
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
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

  size_t count(const std::string& message) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& entry : entries_) {
      n += entry.message == message ? 1 : 0;
    }
    return n;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vorlane::testing
