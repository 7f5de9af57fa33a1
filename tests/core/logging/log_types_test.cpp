#include "app/core/logging/log_types.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

LogEntry entryAt(std::chrono::milliseconds sinceEpoch) {
  LogEntry entry;
  entry.timestamp = LogTimestamp(sinceEpoch);
  return entry;
}

TEST(LogTypesTest, EntryTextPrintsMetadataSortedWithoutTrailingSpace) {
  struct Case {
    std::string message;
    LogMetadata metadata;
    std::string text;
  };
  const Case cases[] = {
      {"x", {}, "x"},
      {"x", {{"b", "2"}, {"a", "1"}}, "x a=1 b=2"},
      {"connect failed", {{"host", "a b=c"}}, "connect failed host=a b=c"},
      {"", {{"error", "x"}}, " error=x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entryText(c.message, c.metadata), c.text);
  }
}

TEST(LogTypesTest, FormattedLineHasTimeLevelCategoryAndBracesOnlyWithMetadata) {
  LogEntry entry = entryAt(std::chrono::milliseconds(1'700'000'000'123));
  entry.level = LogLevel::warning;
  entry.category = LogCategory::ext;
  entry.message = "line one\nline two";
  EXPECT_EQ(entry.formattedLine(),
            "2023-11-14T22:13:20.123Z [WARN] [extension] line one\nline two");
  entry.metadata = {{"scope", "process"}, {"error", "denied"}};
  EXPECT_EQ(entry.formattedLine(),
            "2023-11-14T22:13:20.123Z [WARN] [extension] line one\nline two "
            "{error=denied scope=process}");
}

TEST(LogTypesTest, LevelWordsAndCategoryNames) {
  const std::pair<LogLevel, std::string_view> words[] = {
      {LogLevel::debug, "DEBUG"},  {LogLevel::info, "INFO"},   {LogLevel::notice, "NOTICE"},
      {LogLevel::warning, "WARN"}, {LogLevel::error, "ERROR"}, {LogLevel::fault, "FAULT"}};
  for (const auto& [level, word] : words) {
    EXPECT_EQ(levelWord(level), word);
  }
  for (LogCategory category : kAllLogCategories) {
    EXPECT_EQ(logCategoryFromRawValue(rawValue(category)), category);
    if (category != LogCategory::ext) {
      EXPECT_EQ(displayName(category), rawValue(category));
    }
  }
  EXPECT_EQ(displayName(LogCategory::ext), "extension");
  EXPECT_EQ(logCategoryFromRawValue("extension"), std::nullopt);
  EXPECT_EQ(logCategoryFromRawValue("Proxy"), std::nullopt);
}

TEST(LogTypesTest, EstimatedByteSizeCountsRawCategoryAndMetadata) {
  LogEntry entry;
  entry.category = LogCategory::ext;
  entry.message = "héllo";  // 6 UTF-8 bytes
  EXPECT_EQ(entry.estimatedByteSize(), 6 + 3 + 32);
  entry.metadata = {{"ab", "cde"}, {"f", ""}};
  EXPECT_EQ(entry.estimatedByteSize(), 6 + 3 + 32 + (2 + 3 + 2) + (1 + 0 + 2));
}

}  // namespace
}  // namespace vorlane
