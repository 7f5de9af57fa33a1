/*
 * Helpers for the config tests. A global test environment, registered at program start, disables
 * file logging and sends journal entries to a writer that drops them. TemporaryFolder creates a
 * unique folder with mkdtemp and removes the whole tree when destroyed. IsolatedLocations owns one
 * such folder, points XDG_DATA_HOME and the working directory into it, and restores both on
 * destruction.
 */
#include "tests/core/config/config_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "app/core/logging/log_center.h"
#include "platform/journal/journal.h"

namespace vorlane::testing {

namespace {

class DiscardingJournal : public JournalWriter {
 public:
  void write(std::string_view, std::string_view, JournalPriority, std::string_view) override {}
};

// Keeps the tests' log entries out of the user's log file and the system journal.
class QuietLogging : public ::testing::Environment {
 public:
  void SetUp() override {
    LogCenter::shared().setFileLoggingEnabled(false);
    LogCenter::shared().setJournalWriter(std::make_shared<DiscardingJournal>());
  }
};

// Calling AddGlobalTestEnvironment in a namespace-scope initializer registers the environment
// before the test runner starts; Google Test takes ownership of the pointer.
const auto* const kQuietLogging = ::testing::AddGlobalTestEnvironment(new QuietLogging);

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-config-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX inside the buffer itself, so path_ is read from pattern
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

void writeFile(const std::filesystem::path& file, std::string_view contents) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

IsolatedLocations::IsolatedLocations() {
  std::filesystem::create_directories(dataHome());
  std::filesystem::create_directories(workingDirectory());
  previousWorkingDirectory_ = std::filesystem::current_path();
  // getenv tells an unset variable apart from an empty one, so the destructor can bring back the
  // exact prior state.
  if (const char* value = ::getenv("XDG_DATA_HOME")) {
    hadDataHome_ = true;
    previousDataHome_ = value;
  }
  ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
  std::filesystem::current_path(workingDirectory());
}

IsolatedLocations::~IsolatedLocations() {
  // root_ is destroyed after this body runs, so the working directory has already left the folder
  // when it is deleted.
  std::filesystem::current_path(previousWorkingDirectory_);
  if (hadDataHome_) {
    ::setenv("XDG_DATA_HOME", previousDataHome_.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace vorlane::testing
