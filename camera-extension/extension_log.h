#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/journal/journal.h"

namespace vorlane::extension {

inline constexpr std::string_view kLogSubsystem = "com.vorlane.mac.cameraextension";
inline constexpr std::string_view kMainCategory = "main";
inline constexpr std::string_view kProviderCategory = "jxProvider";
inline constexpr std::string_view kLogPrefix = "[EXT] ";

// The camera extension's own log: every entry goes straight to the journal under the extension's
// subsystem, at error priority whatever it reports, its text prefixed "[EXT] ". Thread-safe as far
// as the writer is.
class ExtensionLog {
 public:
  explicit ExtensionLog(std::shared_ptr<JournalWriter> writer) : writer_(std::move(writer)) {}

  // Category "main": the program entry.
  void main(std::string_view message) const { write(kMainCategory, message); }
  // Category "jxProvider": the device and its streams.
  void provider(std::string_view message) const { write(kProviderCategory, message); }

 private:
  void write(std::string_view category, std::string_view message) const {
    writer_->write(kLogSubsystem, category, JournalPriority::error,
                   std::string(kLogPrefix) + std::string(message));
  }

  std::shared_ptr<JournalWriter> writer_;
};

}  // namespace vorlane::extension
