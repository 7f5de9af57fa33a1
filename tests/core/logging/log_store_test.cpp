#include "app/core/logging/log_store.h"

#include <gtest/gtest.h>

#include "platform/journal/journal.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

LogEntry makeEntry(int second, std::string message, bool userVisible = false) {
  LogEntry entry;
  entry.id = message;
  entry.timestamp = LogTimestamp(std::chrono::seconds(1'800'000'000 + second));
  entry.level = LogLevel::info;
  entry.category = LogCategory::app;
  entry.message = std::move(message);
  entry.userVisible = userVisible;
  return entry;
}

std::vector<std::string> messagesOf(const std::deque<LogEntry>& entries) {
  std::vector<std::string> messages;
  for (const auto& entry : entries) {
    messages.push_back(entry.message);
  }
  return messages;
}

TEST(LogStoreTest, TheEntryOverTheCountLimitPushesOutTheOldest) {
  LogStore store;
  for (size_t i = 0; i < LogStore::kEntryLimit; ++i) {
    store.append(makeEntry(0, "m" + std::to_string(i)));
  }
  const int64_t full = store.byteSize();
  const int64_t oldest = store.entries().front().estimatedByteSize();
  store.append(makeEntry(1, "newest-entry"));
  EXPECT_EQ(store.entries().size(), LogStore::kEntryLimit);
  EXPECT_EQ(store.entries().front().message, "m1");
  EXPECT_EQ(store.byteSize(), full - oldest + makeEntry(1, "newest-entry").estimatedByteSize());
}

TEST(LogStoreTest, TrimsByBytesAndKeepsAnOversizedUserVisibleEntryAsLastActivity) {
  LogStore store;
  store.append(makeEntry(0, "small"));
  LogEntry huge = makeEntry(1, std::string(LogStore::kByteLimit, 'x'), /*userVisible=*/true);
  store.append(huge);
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(store.byteSize(), 0);
  ASSERT_TRUE(store.lastActivity().has_value());
  EXPECT_EQ(store.lastActivity()->message.size(), static_cast<size_t>(LogStore::kByteLimit));
  EXPECT_EQ(store.activity().size(), 1u);
}

TEST(LogStoreTest, ActivityKeepsTheLast100UserVisibleEntries) {
  LogStore store;
  for (int i = 1; i <= 101; ++i) {
    store.append(makeEntry(i, "visible " + std::to_string(i), true));
    store.append(makeEntry(i, "hidden " + std::to_string(i)));
  }
  EXPECT_EQ(store.activity().size(), 100u);
  EXPECT_EQ(store.activity().front().message, "visible 2");
  EXPECT_EQ(store.lastActivity()->message, "visible 101");
  EXPECT_EQ(store.entries().size(), 202u);
}

TEST(LogStoreTest, MergeSortsStablyStoredFirstAndSkipsEntriesAlreadyHeld) {
  LogStore store;
  store.append(makeEntry(5, "stored-5"));
  store.append(makeEntry(2, "stored-2"));  // appends are not re-sorted
  EXPECT_EQ(messagesOf(store.entries()), (std::vector<std::string>{"stored-5", "stored-2"}));

  std::vector<LogEntry> history = {makeEntry(1, "old"), makeEntry(5, "imported-5"),
                                   makeEntry(9, "new")};
  store.merge(history);
  EXPECT_EQ(messagesOf(store.entries()),
            (std::vector<std::string>{"old", "stored-2", "stored-5", "imported-5", "new"}));
  const int64_t bytes = store.byteSize();

  // The same hour merged again (new ids, same time, level, category and message) adds nothing.
  for (auto& entry : history) {
    entry.id = "again-" + entry.id;
  }
  store.merge(history);
  EXPECT_EQ(store.entries().size(), 5u);
  EXPECT_EQ(store.byteSize(), bytes);

  // Two equal lines within one import are two entries; only a later re-import is skipped.
  const std::vector<LogEntry> repeated = {makeEntry(12, "repeated"), makeEntry(12, "repeated")};
  store.merge(repeated);
  EXPECT_EQ(store.entries().size(), 7u);
  store.merge(repeated);
  EXPECT_EQ(messagesOf(store.entries()),
            (std::vector<std::string>{"old", "stored-2", "stored-5", "imported-5", "new",
                                      "repeated", "repeated"}));
}

TEST(LogStoreTest, MergingAnEmptyListChangesNothingAndClearEmptiesAll) {
  LogStore store;
  store.append(makeEntry(3, "b"));
  store.append(makeEntry(1, "a", true));
  int notifications = 0;
  auto subscription = store.observe([&] { ++notifications; });
  store.merge({});
  EXPECT_EQ(messagesOf(store.entries()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(notifications, 0);
  store.clear();
  EXPECT_TRUE(store.entries().empty());
  EXPECT_TRUE(store.activity().empty());
  EXPECT_FALSE(store.lastActivity().has_value());
  EXPECT_EQ(store.byteSize(), 0);
  EXPECT_EQ(notifications, 1);
}

// A journal whose two scopes answer as scripted; records which scopes were opened.
class ScriptedJournalReader : public JournalReader {
 public:
  std::optional<std::vector<JournalRecord>> process;  // none: the scope fails
  std::optional<std::vector<JournalRecord>> system;
  std::vector<JournalScope> opened;

  Result<std::vector<JournalRecord>, JournalReadError> read(JournalScope scope,
                                                            std::chrono::system_clock::time_point,
                                                            const std::vector<std::string>&,
                                                            size_t) override {
    opened.push_back(scope);
    const auto& answer = scope == JournalScope::currentProcess ? process : system;
    if (!answer) {
      return fail(JournalReadError{"no access"});
    }
    return *answer;
  }
};

JournalRecord record(std::string subsystem, std::string category, std::optional<int> priority,
                     std::string message = "m") {
  JournalRecord r;
  r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  r.priority = priority;
  r.subsystem = std::move(subsystem);
  r.category = std::move(category);
  r.message = std::move(message);
  r.processName = "vorlane";
  return r;
}

TEST(LogHistoryTest, ConvertsCategoriesAndLevelsOfImportedRecords) {
  struct Case {
    JournalRecord record;
    LogCategory category;
    LogLevel level;
  };
  const Case cases[] = {
      {record("com.vorlane.mac.cameraextension", "jxProvider", 3), LogCategory::ext,
       LogLevel::error},
      {record("com.vorlane.mac", "extension", 5), LogCategory::system, LogLevel::notice},
      {record("com.vorlane.mac", "proxy", 7), LogCategory::proxy, LogLevel::debug},
      {record("com.vorlane.mac", "app", std::nullopt), LogCategory::app, LogLevel::info},
      {record("com.vorlane.mac", "app", 2), LogCategory::app, LogLevel::fault},
      {record("com.vorlane.mac", "app", 4), LogCategory::app, LogLevel::info},
  };
  for (const Case& c : cases) {
    const LogEntry entry = logEntryFromJournalRecord(c.record);
    EXPECT_EQ(entry.category, c.category) << c.record.category;
    EXPECT_EQ(entry.level, c.level) << c.record.category;
    EXPECT_FALSE(entry.userVisible);
    EXPECT_EQ(entry.metadata,
              (LogMetadata{{"subsystem", c.record.subsystem}, {"process", "vorlane"}}));
  }
}

TEST(LogHistoryTest, TheSystemScopeIsReadOnlyWhenTheProcessScopeYieldsNothing) {
  ScriptedJournalReader reader;
  reader.process = std::vector<JournalRecord>{record("com.vorlane.mac", "ui", 6, "mine")};
  reader.system = std::vector<JournalRecord>{record("com.vorlane.mac", "ui", 6, "system")};
  auto entries = LogStore::recentSystemEntries(reader, {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "mine");
  EXPECT_EQ(reader.opened, std::vector<JournalScope>{JournalScope::currentProcess});

  reader.opened.clear();
  reader.process = std::vector<JournalRecord>{};
  entries = LogStore::recentSystemEntries(reader, {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "system");
}

TEST(LogHistoryTest, ReadFailuresAreLoggedAndGiveAnEmptyList) {
  testing::ScopedLogCapture capture;
  ScriptedJournalReader reader;
  EXPECT_TRUE(LogStore::recentSystemEntries(reader, {}).empty());
  std::vector<LogEntry> failures;
  for (const auto& entry : capture->entries()) {
    if (entry.message == "OSLogStore read failed") {
      failures.push_back(entry);
    }
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].metadata, (LogMetadata{{"scope", "process"}, {"error", "no access"}}));
  EXPECT_EQ(failures[1].metadata.at("scope"), "system");
  EXPECT_EQ(failures[0].level, LogLevel::debug);
  EXPECT_EQ(failures[0].category, LogCategory::system);
}

}  // namespace
}  // namespace vorlane
