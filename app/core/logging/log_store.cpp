/*
 * Keeps the in-app log history: a bounded list of entries with a running byte estimate, plus a
 * shorter list of user-visible activity. append() adds entries as LogCenter delivers them, and
 * merge() folds in entries read back from the system journal. Both end in trim(), which drops the
 * oldest entries down to the count and byte limits, and then notify observers.
 * recentSystemEntries() reads the journal and converts records through logEntryFromJournalRecord.
 */
#include "app/core/logging/log_store.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "app/core/logging/log_center.h"
#include "platform/crypto/crypto.h"
#include "platform/journal/journal.h"

namespace vorlane {

namespace {

constexpr std::string_view kExtensionSubsystem = "com.vorlane.mac.cameraextension";

// Journal priorities back to levels. Warnings are written at the error priority, so there is no
// way back to warning; priorities without a level of their own read as info.
LogLevel levelFromPriority(std::optional<int> priority) {
  if (!priority) {
    return LogLevel::info;
  }
  switch (*priority) {
    case 7:
      return LogLevel::debug;
    case 6:
      return LogLevel::info;
    case 5:
      return LogLevel::notice;
    case 3:
      return LogLevel::error;
    case 0:
    case 1:
    case 2:
      return LogLevel::fault;
    default:
      return LogLevel::info;
  }
}

using EntryKey = std::tuple<LogTimestamp, LogLevel, LogCategory, std::string>;

// De-duplication leaves out id and metadata: imported entries get a fresh random id on every
// conversion, so only time, level, category and message can match an entry already held.
EntryKey keyOf(const LogEntry& entry) {
  return {entry.timestamp, entry.level, entry.category, entry.message};
}

}  // namespace

LogStore& LogStore::shared() {
  static LogStore* store = new LogStore();
  return *store;
}

void LogStore::append(LogEntry entry) {
  byteSize_ += entry.estimatedByteSize();
  const bool userVisible = entry.userVisible;
  if (userVisible) {
    // The activity list takes a copy before the entry is moved into entries_, and keeps only the
    // newest kActivityLimit.
    activity_.push_back(entry);
    while (activity_.size() > kActivityLimit) {
      activity_.pop_front();
    }
    lastActivity_ = entry;
  }
  entries_.push_back(std::move(entry));
  trim();
  observers_.notify();
}

void LogStore::trim() {
  // The count limit is applied first, then the byte limit, each dropping from the front, which is
  // the oldest end.
  while (entries_.size() > kEntryLimit) {
    byteSize_ -= entries_.front().estimatedByteSize();
    entries_.pop_front();
  }
  while (byteSize_ > kByteLimit && !entries_.empty()) {
    byteSize_ -= entries_.front().estimatedByteSize();
    entries_.pop_front();
  }
  if (byteSize_ < 0) {
    byteSize_ = 0;
  }
}

void LogStore::merge(std::vector<LogEntry> imported) {
  std::set<EntryKey> held;
  for (const auto& entry : entries_) {
    held.insert(keyOf(entry));
  }
  std::vector<LogEntry> combined(entries_.begin(), entries_.end());
  const size_t before = combined.size();
  for (auto& entry : imported) {
    // Only entries the store already held are skipped: two equal lines within one import are
    // two real log entries and both are kept.
    if (held.count(keyOf(entry)) == 0) {
      combined.push_back(std::move(entry));
    }
  }
  // Nothing new means no re-sort and no observer notification.
  if (combined.size() == before) {
    return;
  }
  // A stable sort by time keeps held entries ahead of imported ones with the same time stamp and
  // keeps each group's own order.
  std::stable_sort(combined.begin(), combined.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.timestamp < b.timestamp; });
  entries_.assign(std::make_move_iterator(combined.begin()),
                  std::make_move_iterator(combined.end()));
  // The total is rebuilt from scratch because entries were added and reordered; trim() then drops
  // the oldest by time.
  byteSize_ = 0;
  for (const auto& entry : entries_) {
    byteSize_ += entry.estimatedByteSize();
  }
  trim();
  observers_.notify();
}

void LogStore::clear() {
  entries_.clear();
  activity_.clear();
  lastActivity_.reset();
  byteSize_ = 0;
  observers_.notify();
}

LogEntry logEntryFromJournalRecord(const JournalRecord& record) {
  LogEntry entry;
  entry.id = crypto::randomUuid();
  entry.timestamp = record.time;
  entry.level = levelFromPriority(record.priority);
  if (auto category = logCategoryFromRawValue(record.category)) {
    entry.category = *category;
  } else {
    // A raw category the app does not know falls back by subsystem: the camera extension's records
    // become ext, and all others become system.
    entry.category =
        record.subsystem == kExtensionSubsystem ? LogCategory::ext : LogCategory::system;
  }
  entry.message = record.message;
  entry.userVisible = false;
  entry.metadata = {{"subsystem", record.subsystem}, {"process", record.processName}};
  return entry;
}

std::vector<LogEntry> LogStore::recentSystemEntries(JournalReader& reader,
                                                    std::chrono::system_clock::time_point since) {
  const std::vector<std::string> subsystems = {std::string(LogCenter::kSubsystem),
                                               std::string(kExtensionSubsystem)};
  const std::pair<JournalScope, const char*> scopes[] = {{JournalScope::currentProcess, "process"},
                                                         {JournalScope::system, "system"}};
  // The current process scope is tried before the whole system; the first scope whose read
  // succeeds with records wins, and a failing read is logged at debug before the next scope is
  // tried.
  for (const auto& [scope, scopeName] : scopes) {
    auto records = reader.read(scope, since, subsystems, kHistoryImportLimit);
    if (!records.ok()) {
      log(LogLevel::debug, LogCategory::system, "OSLogStore read failed", false,
          {{"scope", scopeName}, {"error", records.error().description}});
      continue;
    }
    if (records.value().empty()) {
      continue;
    }
    std::vector<LogEntry> entries;
    entries.reserve(records.value().size());
    for (const auto& record : records.value()) {
      entries.push_back(logEntryFromJournalRecord(record));
    }
    // Only the last kHistoryImportLimit records in reader order are kept, in case the reader
    // returns more than asked.
    if (entries.size() > kHistoryImportLimit) {
      entries.erase(entries.begin(), entries.end() - kHistoryImportLimit);
    }
    return entries;
  }
  return {};
}

}  // namespace vorlane
