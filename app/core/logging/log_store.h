#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "app/core/logging/log_types.h"
#include "platform/base/observer_list.h"

namespace vorlane {

class JournalReader;

// The application's recent log entries for the windows. Confined to the main executor: appends
// arrive there from the logging front door, merges and clears come from the diagnostics window.
// Bounded by count and by an estimate of its size; keeps a separate feed of user-visible entries.
class LogStore {
 public:
  static constexpr size_t kEntryLimit = 5000;
  static constexpr int64_t kByteLimit = 8388608;
  static constexpr size_t kActivityLimit = 100;
  static constexpr size_t kHistoryImportLimit = 5000;

  static LogStore& shared();

  LogStore() = default;

  void append(LogEntry entry);
  // Adds imported history, keeps all entries sorted by time (a stable sort: stored entries stay
  // ahead of imported ones with the same time) and trims. An imported entry already held (same
  // time, level, category and message) is skipped, so merging the same hour twice holds it once.
  void merge(std::vector<LogEntry> imported);
  void clear();

  const std::deque<LogEntry>& entries() const { return entries_; }
  const std::deque<LogEntry>& activity() const { return activity_; }
  const std::optional<LogEntry>& lastActivity() const { return lastActivity_; }
  int64_t byteSize() const { return byteSize_; }

  // Called after every change of entries, activity or last activity.
  [[nodiscard]] ObserverList<>::Subscription observe(std::function<void()> callback) {
    return observers_.add(std::move(callback));
  }

  // Reads the recent history of both programs back from the journal: first this process's
  // entries, then the whole system's when that yields nothing or fails. Runs off the main
  // thread and touches no store state; a read failure is logged and yields an empty list.
  static std::vector<LogEntry> recentSystemEntries(JournalReader& reader,
                                                   std::chrono::system_clock::time_point since);

 private:
  void trim();

  std::deque<LogEntry> entries_;
  std::deque<LogEntry> activity_;
  std::optional<LogEntry> lastActivity_;
  int64_t byteSize_ = 0;
  ObserverList<> observers_;
};

// The entry a journal record of either program becomes when imported.
struct JournalRecord;
LogEntry logEntryFromJournalRecord(const JournalRecord& record);

}  // namespace vorlane
