/*
 * Routes each log call to the system journal, the log file, any registered sinks and the in-app
 * store. log() builds a LogEntry and snapshots the journal writer, sinks and file flag under the
 * mutex. It then writes outside the lock in that order, and the entry reaches LogStore through a
 * task posted to the main executor. The two helper functions map levels to journal priorities and
 * to the file logger's 0-3 scale.
 */
#include "app/core/logging/log_center.h"

#include <algorithm>

#include "app/core/logging/app_file_logger.h"
#include "app/core/logging/log_store.h"
#include "platform/crypto/crypto.h"
#include "platform/dispatch/main_executor.h"
#include "platform/journal/journal.h"

namespace vorlane {

namespace {

// warning and error share the journal's error priority; notice is the default (notice) priority.
JournalPriority journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return JournalPriority::debug;
    case LogLevel::info:
      return JournalPriority::info;
    case LogLevel::notice:
      return JournalPriority::notice;
    case LogLevel::warning:
    case LogLevel::error:
      return JournalPriority::error;
    case LogLevel::fault:
      return JournalPriority::critical;
  }
  return JournalPriority::info;
}

int fileLevel(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
    case LogLevel::info:
      return 0;
    case LogLevel::notice:
      return 1;
    case LogLevel::warning:
      return 2;
    case LogLevel::error:
    case LogLevel::fault:
      return 3;
  }
  return 0;
}

}  // namespace

LogCenter& LogCenter::shared() {
  // Never destroyed, so it stays reachable from code that runs during static destruction.
  static LogCenter* center = new LogCenter();
  return *center;
}

LogCenter::LogCenter() : journal_(std::make_shared<SystemJournalWriter>()) {}

void LogCenter::log(LogLevel level, LogCategory category, std::string message, bool userVisible,
                    LogMetadata metadata) {
  LogEntry entry;
  entry.id = crypto::randomUuid();
  entry.timestamp = std::chrono::system_clock::now();
  entry.level = level;
  entry.category = category;
  entry.message = std::move(message);
  entry.userVisible = userVisible;
  entry.metadata = std::move(metadata);

  const std::string text = entryText(entry.message, entry.metadata);

  std::shared_ptr<JournalWriter> journal;
  std::vector<std::shared_ptr<LogSink>> sinks;
  bool fileLogging = false;
  {
    // Copies are taken so the outside calls run unlocked: a sink that logs or adds a sink would
    // otherwise deadlock on this non-recursive mutex.
    std::lock_guard lock(mutex_);
    journal = journal_;
    sinks = sinks_;
    fileLogging = fileLoggingEnabled_;
  }
  if (journal) {
    journal->write(kSubsystem, displayName(category), journalPriority(level), text);
  }
  if (fileLogging) {
    AppFileLogger::shared().write(fileLevel(level), displayName(category), text);
  }
  for (const auto& sink : sinks) {
    sink->receive(entry);
  }
  // Without a main executor the entry skips the in-app store; the other destinations already have
  // it.
  if (auto main = mainExecutor()) {
    main->post(
        [entry = std::move(entry)]() mutable { LogStore::shared().append(std::move(entry)); });
  }
}

void LogCenter::addSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void LogCenter::removeSink(const std::shared_ptr<LogSink>& sink) {
  std::lock_guard lock(mutex_);
  // Sinks compare by pointer, and every registration of that sink is removed.
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void LogCenter::setJournalWriter(std::shared_ptr<JournalWriter> writer) {
  std::lock_guard lock(mutex_);
  journal_ = std::move(writer);
}

void LogCenter::setFileLoggingEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  fileLoggingEnabled_ = enabled;
}

}  // namespace vorlane
