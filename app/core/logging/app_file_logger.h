#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorlane {

class SerialQueue;

// Appends one line per log entry to Vorlane.log in the application's support folder, on its own
// queue ("com.vorlane.filelog"), so no caller waits for the disk. The file is opened for
// appending (O_APPEND) for every line, so two running copies never overwrite each other; it is
// created 0600 in a 0700 folder, and never rotated or truncated.
class AppFileLogger {
 public:
  using Locator = std::function<std::optional<std::filesystem::path>()>;

  static AppFileLogger& shared();

  // <support folder>/Vorlane.log; none when the data home cannot be found. Creates nothing.
  static std::optional<std::filesystem::path> logFileURL();

  // A logger writing where `locate` says (tests pass a temporary file).
  explicit AppFileLogger(Locator locate);
  ~AppFileLogger();

  // File levels 0-3 print as INFO, NOTICE, WARN, ERROR; any other value as INFO. The message is
  // folded onto one line (CRLF and LF become " \n ") and trimmed; an empty result writes nothing.
  void write(int level, std::string_view category, std::string_view message);

  // Waits until every line written so far has reached the file (tests, shutdown).
  void flush();

  // The folded, trimmed text a message is written as (bytes that are not UTF-8 become U+FFFD);
  // empty when nothing would be written.
  static std::string normalizedMessage(std::string_view message);
  static std::string_view levelWord(int level);

 private:
  void appendLine(int level, const std::string& category, const std::string& message);

  Locator locate_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace vorlane
