#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

// The system journal (systemd-journald) as the application's unified log: entries are written
// with the fields VORLANE_SUBSYSTEM and VORLANE_CATEGORY beside MESSAGE and PRIORITY, and read back
// by subsystem.
namespace vorlane {

// syslog priorities, as the journal stores them.
enum class JournalPriority : int {
  emergency = 0,
  alert = 1,
  critical = 2,
  error = 3,
  warning = 4,
  notice = 5,
  info = 6,
  debug = 7,
};

class JournalWriter {
 public:
  virtual ~JournalWriter() = default;
  virtual void write(std::string_view subsystem, std::string_view category,
                     JournalPriority priority, std::string_view message) = 0;
};

// Writes through sd_journal_send. When no journal daemon listens, the entry is dropped.
class SystemJournalWriter final : public JournalWriter {
 public:
  void write(std::string_view subsystem, std::string_view category, JournalPriority priority,
             std::string_view message) override;
};

struct JournalRecord {
  std::chrono::system_clock::time_point time;
  std::optional<int> priority;  // none when the entry has no PRIORITY field
  std::string subsystem;
  std::string category;
  std::string message;
  std::string processName;
};

enum class JournalScope { currentProcess, system };

struct JournalReadError {
  std::string description;
};

class JournalReader {
 public:
  virtual ~JournalReader() = default;
  // Entries since the given time whose VORLANE_SUBSYSTEM contains any of the given texts, oldest
  // first, at most `limit` of the newest.
  virtual Result<std::vector<JournalRecord>, JournalReadError> read(
      JournalScope scope, std::chrono::system_clock::time_point since,
      const std::vector<std::string>& subsystemsContaining, size_t limit) = 0;
};

// Reads through sd_journal_open / sd_journal_next.
class SystemJournalReader final : public JournalReader {
 public:
  Result<std::vector<JournalRecord>, JournalReadError> read(
      JournalScope scope, std::chrono::system_clock::time_point since,
      const std::vector<std::string>& subsystemsContaining, size_t limit) override;
};

}  // namespace vorlane
