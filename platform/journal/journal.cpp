/*
 * Writes log entries to the systemd journal as named fields and reads them back, filtered by
 * subsystem text. The writer builds each field as a NAME=value string, points one iovec at each
 * and sends them in a single call. The reader opens the local journal and optionally matches this
 * process's PID. It then seeks to a start time and walks entries forward, keeping the newest
 * `limit` matches in a deque. JournalCloser closes the journal handle on every return path.
 */
#include "platform/journal/journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>

namespace vorlane {

namespace {

// Builds the NAME=value form the journal expects for each field; reserving first keeps it to one
// allocation.
std::string field(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + 1 + value.size());
  text.append(name);
  text.push_back('=');
  text.append(value);
  return text;
}

}  // namespace

void SystemJournalWriter::write(std::string_view subsystem, std::string_view category,
                                JournalPriority priority, std::string_view message) {
  // sd_journal_sendv takes the fields verbatim: no format string, so a "%" in a message is safe.
  const std::string fields[] = {
      field("MESSAGE", message),
      field("PRIORITY", std::to_string(static_cast<int>(priority))),
      field("VORLANE_SUBSYSTEM", subsystem),
      field("VORLANE_CATEGORY", category),
      field("SYSLOG_IDENTIFIER", program_invocation_short_name),
  };
  // The fields array must outlive the sendv call, since each iovec only points into one of its
  // strings; the const_cast is needed because iovec's base pointer is non-const.
  iovec vectors[std::size(fields)];
  for (size_t i = 0; i < std::size(fields); ++i) {
    vectors[i].iov_base = const_cast<char*>(fields[i].data());
    vectors[i].iov_len = fields[i].size();
  }
  // Without a journal daemon the call fails; logging never reports failures to its caller.
  sd_journal_sendv(vectors, static_cast<int>(std::size(vectors)));
}

namespace {

std::optional<std::string> readField(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) {
    return std::nullopt;
  }
  // The journal hands back data as NAME=value, so the name and '=' are skipped; for MESSAGE that
  // prefix is 8 bytes. Data shorter than the prefix yields none instead of a negative length.
  const size_t prefix = std::strlen(name) + 1;
  if (length < prefix) {
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(data) + prefix, length - prefix);
}

struct JournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

JournalReadError errorFrom(const char* what, int code) {
  return JournalReadError{std::string(what) + ": " + std::strerror(-code)};
}

}  // namespace

Result<std::vector<JournalRecord>, JournalReadError> SystemJournalReader::read(
    JournalScope scope, std::chrono::system_clock::time_point since,
    const std::vector<std::string>& subsystemsContaining, size_t limit) {
  sd_journal* raw = nullptr;
  int code = sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
  if (code < 0) {
    return fail(errorFrom("cannot open the journal", code));
  }
  std::unique_ptr<sd_journal, JournalCloser> journal(raw);

  if (scope == JournalScope::currentProcess) {
    const std::string match = "_PID=" + std::to_string(::getpid());
    code = sd_journal_add_match(raw, match.data(), match.size());
    if (code < 0) {
      return fail(errorFrom("cannot filter the journal", code));
    }
  }
  const auto sinceMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count();
  // Times before the epoch clamp to 0, which seeks to the oldest entry.
  code =
      sd_journal_seek_realtime_usec(raw, static_cast<uint64_t>(std::max<int64_t>(0, sinceMicros)));
  if (code < 0) {
    return fail(errorFrom("cannot seek the journal", code));
  }

  std::deque<JournalRecord> records;
  while ((code = sd_journal_next(raw)) > 0) {
    auto subsystem = readField(raw, "VORLANE_SUBSYSTEM");
    if (!subsystem) {
      continue;
    }
    // An entry is kept when any given text occurs in its subsystem; an empty list keeps nothing.
    bool wanted = false;
    for (const auto& part : subsystemsContaining) {
      wanted = wanted || subsystem->find(part) != std::string::npos;
    }
    if (!wanted) {
      continue;
    }
    uint64_t micros = 0;
    sd_journal_get_realtime_usec(raw, &micros);
    JournalRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
    // The writer stores a single digit from 0 to 7; any other form leaves priority empty.
    if (auto priority = readField(raw, "PRIORITY");
        priority && priority->size() == 1 && (*priority)[0] >= '0' && (*priority)[0] <= '7') {
      record.priority = (*priority)[0] - '0';
    }
    record.subsystem = std::move(*subsystem);
    record.category = readField(raw, "VORLANE_CATEGORY").value_or("");
    record.message = readField(raw, "MESSAGE").value_or("");
    record.processName =
        readField(raw, "_COMM").value_or(readField(raw, "SYSLOG_IDENTIFIER").value_or(""));
    records.push_back(std::move(record));
    // Bounding the deque keeps only the newest `limit` matches. With limit 3 and five matches, the
    // oldest is dropped each time a push makes the size 4, which leaves the last three, oldest
    // first. Limit 0 keeps nothing.
    if (records.size() > limit) {
      records.pop_front();
    }
  }
  if (code < 0) {
    return fail(errorFrom("cannot read the journal", code));
  }
  return std::vector<JournalRecord>(std::make_move_iterator(records.begin()),
                                    std::make_move_iterator(records.end()));
}

}  // namespace vorlane
