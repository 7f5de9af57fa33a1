#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/logging/log_types.h"

namespace vorlane {

class JournalWriter;

// Receives every entry on the logging thread (tests' capturing sink, for instance).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void receive(const LogEntry& entry) = 0;
};

// The one front door of the application's logging. A call writes the entry to the system journal
// at once on the calling thread, queues a line for the log file, and hands the entry to the
// in-app log store on the main executor. Callable from any thread; never fails, never waits.
class LogCenter {
 public:
  // The unified-log subsystem of every entry the application writes.
  static constexpr std::string_view kSubsystem = "com.vorlane.mac";

  static LogCenter& shared();

  void log(LogLevel level, LogCategory category, std::string message, bool userVisible = false,
           LogMetadata metadata = {});

  // For tests and tools: every entry is also handed to the sink, on the logging thread.
  void addSink(std::shared_ptr<LogSink> sink);
  void removeSink(const std::shared_ptr<LogSink>& sink);

  // Replaces the journal writer (tests install a recording one).
  void setJournalWriter(std::shared_ptr<JournalWriter> writer);

  // Whether lines go to the log file; tests switch it off so they never touch the user's file.
  void setFileLoggingEnabled(bool enabled);

 private:
  LogCenter();
  std::mutex mutex_;
  std::shared_ptr<JournalWriter> journal_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  bool fileLoggingEnabled_ = true;
};

// The shorthand every component uses.
inline void log(LogLevel level, LogCategory category, std::string message, bool userVisible = false,
                LogMetadata metadata = {}) {
  LogCenter::shared().log(level, category, std::move(message), userVisible, std::move(metadata));
}

}  // namespace vorlane
