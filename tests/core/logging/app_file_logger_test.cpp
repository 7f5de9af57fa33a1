#include "app/core/logging/app_file_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vorlane {
namespace {

class AppFileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlane-filelog-XXXXXX";
    root_ = mkdtemp(pattern);
    file_ = root_ / "fresh" / "Vorlane" / "Vorlane.log";
    logger_ = std::make_unique<AppFileLogger>([this] { return file_; });
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::vector<std::string> lines() {
    logger_->flush();
    std::ifstream in(file_);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

  static unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  std::filesystem::path root_;
  std::filesystem::path file_;
  std::unique_ptr<AppFileLogger> logger_;
};

TEST(AppFileLoggerNormalizationTest, FoldsLinesAndTrims) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"a\r\nb", "a \\n b"},
      {"a\nb\nc", "a \\n b \\n c"},
      {"ends with newline\n", "ends with newline \\n"},
      {"\n", "\\n"},
      {"  \t\r ", ""},
      {"", ""},
      {"  padded  ", "padded"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte \\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppFileLogger::normalizedMessage(c.message), c.written) << c.message;
  }
}

TEST(AppFileLoggerNormalizationTest, LevelWords) {
  const std::pair<int, std::string_view> words[] = {{0, "INFO"},  {1, "NOTICE"}, {2, "WARN"},
                                                    {3, "ERROR"}, {4, "INFO"},   {-1, "INFO"}};
  for (const auto& [level, word] : words) {
    EXPECT_EQ(AppFileLogger::levelWord(level), word);
  }
}

TEST_F(AppFileLoggerTest, CreatesAPrivateFolderAndFileAndWritesOneLinePerEntry) {
  logger_->write(2, "extension", "first\nsecond");
  logger_->write(0, "app", "   ");
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      written[0],
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[WARN\] \[extension\] first \\n second)")))
      << written[0];
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file_.parent_path().parent_path()), 0700u);
}

TEST_F(AppFileLoggerTest, RecreatesADeletedFileAndKeepsAppending) {
  logger_->write(0, "app", "before");
  logger_->flush();
  std::filesystem::remove(file_);
  logger_->write(3, "app", "after");
  EXPECT_EQ(lines().size(), 1u);
  // A second writer appending to the same file (another running copy) never overwrites.
  AppFileLogger other([this] { return file_; });
  other.write(1, "ui", "other copy");
  other.flush();
  logger_->write(1, "ui", "last");
  const auto written = lines();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_NE(written[0].find("after"), std::string::npos);
  EXPECT_NE(written[1].find("[NOTICE] [ui] other copy"), std::string::npos);
  EXPECT_NE(written[2].find("last"), std::string::npos);
}

TEST_F(AppFileLoggerTest, LinesFromManyThreadsStayWholeAndInCallOrderPerThread) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        logger_->write(0, "app", "thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto written = lines();
  ASSERT_EQ(written.size(), 200u);
  std::vector<int> next(4, 0);
  for (const auto& line : written) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(\[app\] thread (\d) line (\d+)$)")))
        << line;
    const int thread = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[thread]++);
  }
}

}  // namespace
}  // namespace vorlane
