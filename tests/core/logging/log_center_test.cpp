#include "app/core/logging/log_center.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/core/logging/app_file_logger.h"
#include "app/core/logging/log_store.h"
#include "platform/dispatch/main_executor.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/journal/journal.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

class RecordingJournal : public JournalWriter {
 public:
  struct Line {
    std::string subsystem, category;
    JournalPriority priority;
    std::string message;
  };
  void write(std::string_view subsystem, std::string_view category, JournalPriority priority,
             std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(
        {std::string(subsystem), std::string(category), priority, std::string(message)});
  }
  std::mutex mutex;
  std::vector<Line> lines;
};

// The shared center writes the shared file logger, which lives under XDG_DATA_HOME: point that at
// a temporary folder before anything touches it.
class LogCenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vorlane-logcenter-XXXXXX";
    dataHome_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Lines still queued for the file would otherwise land in the folder while it is removed.
    AppFileLogger::shared().flush();
    std::error_code ignored;
    std::filesystem::remove_all(dataHome_, ignored);
  }

  void SetUp() override {
    journal_ = std::make_shared<RecordingJournal>();
    LogCenter::shared().setJournalWriter(journal_);
    setMainExecutor(main_);
    LogStore::shared().clear();
  }
  void TearDown() override {
    LogCenter::shared().setJournalWriter(std::make_shared<SystemJournalWriter>());
    setMainExecutor(nullptr);
  }

  static std::string logFileContents() {
    AppFileLogger::shared().flush();
    std::ifstream in(*AppFileLogger::logFileURL());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline std::filesystem::path dataHome_;
  std::shared_ptr<RecordingJournal> journal_;
  std::shared_ptr<ManualExecutor> main_ = std::make_shared<ManualExecutor>();
};

TEST_F(LogCenterTest, LevelsMapToJournalPrioritiesAndFileWords) {
  struct Case {
    LogLevel level;
    JournalPriority priority;
    std::string fileWord;
  };
  const Case cases[] = {
      {LogLevel::debug, JournalPriority::debug, "[INFO]"},
      {LogLevel::info, JournalPriority::info, "[INFO]"},
      {LogLevel::notice, JournalPriority::notice, "[NOTICE]"},
      {LogLevel::warning, JournalPriority::error, "[WARN]"},
      {LogLevel::error, JournalPriority::error, "[ERROR]"},
      {LogLevel::fault, JournalPriority::critical, "[ERROR]"},
  };
  for (const Case& c : cases) {
    const std::string message = "level case " + std::string(levelWord(c.level));
    log(c.level, LogCategory::ext, message, false, {{"b", "2"}, {"a", "1"}});
    ASSERT_FALSE(journal_->lines.empty());
    const auto& line = journal_->lines.back();
    EXPECT_EQ(line.priority, c.priority) << message;
    EXPECT_EQ(line.subsystem, "com.vorlane.mac");
    EXPECT_EQ(line.category, "extension");
    EXPECT_EQ(line.message, message + " a=1 b=2");
    EXPECT_NE(logFileContents().find(c.fileWord + " [extension] " + message + " a=1 b=2\n"),
              std::string::npos)
        << message;
  }
}

TEST_F(LogCenterTest, EntriesReachTheStoreOnlyWhenTheMainExecutorRuns) {
  testing::ScopedLogCapture capture;
  std::thread([] { log(LogLevel::notice, LogCategory::proxy, "from a worker", true); }).join();
  // The sink saw it at once, on the logging thread; the store waits for the main executor.
  EXPECT_EQ(capture->count("from a worker"), 1u);
  EXPECT_TRUE(LogStore::shared().entries().empty());
  main_->runUntilIdle();
  ASSERT_EQ(LogStore::shared().entries().size(), 1u);
  const LogEntry& stored = LogStore::shared().entries().back();
  EXPECT_EQ(stored.message, "from a worker");
  EXPECT_TRUE(stored.userVisible);
  EXPECT_EQ(LogStore::shared().lastActivity()->id, stored.id);
  EXPECT_EQ(stored.id.size(), 36u);
}

TEST_F(LogCenterTest, EmptyMetadataWritesTheMessageAlone) {
  log(LogLevel::info, LogCategory::app, "plain");
  EXPECT_EQ(journal_->lines.back().message, "plain");
  EXPECT_NE(logFileContents().find("[app] plain\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlane
