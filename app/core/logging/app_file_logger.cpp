/*
 * Writes log lines to a file through a serial queue. write() folds the message onto one line on
 * the caller's thread and queues appendLine. appendLine locates the file anew for each line, makes
 * sure its folder exists, prefixes a time stamp, level word and category, and appends the line
 * through a fresh descriptor. flush() waits on the same queue, so it returns only after every line
 * queued before it.
 */
#include "app/core/logging/app_file_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/base/strings.h"
#include "platform/base/time_format.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/paths/paths.h"

namespace vorlane {

AppFileLogger& AppFileLogger::shared() {
  // Created once and never destroyed, so blocks on its queue that capture this logger never
  // outlive it.
  static AppFileLogger* logger = new AppFileLogger(&AppFileLogger::logFileURL);
  return *logger;
}

std::optional<std::filesystem::path> AppFileLogger::logFileURL() {
  auto folder = paths::applicationSupportDirectory();
  if (!folder) {
    return std::nullopt;
  }
  return *folder / "Vorlane.log";
}

AppFileLogger::AppFileLogger(Locator locate)
    : locate_(std::move(locate)), queue_(SerialQueue::create("com.vorlane.filelog")) {}

AppFileLogger::~AppFileLogger() = default;

std::string_view AppFileLogger::levelWord(int level) {
  switch (level) {
    case 1:
      return "NOTICE";
    case 2:
      return "WARN";
    case 3:
      return "ERROR";
    default:
      return "INFO";
  }
}

namespace {

// The file is UTF-8 text: a byte sequence that is not UTF-8 becomes U+FFFD, so the line is kept
// and the file stays readable as text.
std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) {
    return std::string(text);
  }
  std::string valid;
  valid.reserve(text.size() + 8);
  for (size_t offset = 0; offset < text.size();) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      // An undecodable byte becomes U+FFFD and decoding resumes at the next byte, so one bad byte
      // between "a" and "b" gives "a", U+FFFD, "b".
      valid.append("\xEF\xBF\xBD");
      ++offset;
    } else {
      valid.append(text.substr(offset, decoded.length));
      offset += decoded.length;
    }
  }
  return valid;
}

}  // namespace

std::string AppFileLogger::normalizedMessage(std::string_view message) {
  // CRLF is folded before LF so a Windows line end yields one marker and no stray carriage return:
  // "a\r\nb" becomes "a \n b".
  const std::string unixLines = replacingAll(validUtf8(message), "\r\n", "\n");
  const std::string oneLine = replacingAll(unixLines, "\n", " \\n ");
  return trimmed(oneLine);
}

void AppFileLogger::write(int level, std::string_view category, std::string_view message) {
  std::string text = normalizedMessage(message);
  if (text.empty()) {
    return;
  }
  // The category is copied because the caller's view need not live until the block runs.
  queue_->async([this, level, category = std::string(category), text = std::move(text)] {
    appendLine(level, category, text);
  });
}

void AppFileLogger::flush() {
  queue_->sync([] {});
}

void AppFileLogger::appendLine(int level, const std::string& category, const std::string& message) {
  const auto file = locate_();
  // With no path or no folder the line is dropped silently; the logger never reports its own
  // failures.
  if (!file || !paths::ensurePrivateDirectory(file->parent_path())) {
    return;
  }
  // The time of writing, not the entry's own time stamp.
  std::string line = formatIso8601Millis(std::chrono::system_clock::now());
  line.append(" [");
  line.append(levelWord(level));
  line.append("] [");
  line.append(category);
  line.append("] ");
  line.append(message);
  line.push_back('\n');

  const int descriptor = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    return;
  }
  // One write per line: with O_APPEND the kernel places each line whole at the end of the file.
  size_t written = 0;
  while (written < line.size()) {
    // Partial writes continue from where they stopped, EINTR retries, and any other error or a
    // zero count abandons the rest of the line.
    const ssize_t count = ::write(descriptor, line.data() + written, line.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    written += static_cast<size_t>(count);
  }
  ::close(descriptor);
}

}  // namespace vorlane
