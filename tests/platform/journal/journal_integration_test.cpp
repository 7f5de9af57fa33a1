#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/journal/journal.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

// A socket file left behind by a stopped daemon refuses connections; only a live one counts.
bool journalDaemonListens() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  const bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return listening;
}

// Entries written through the journal layer come back through the reader, matched on our
// subsystem field, with priority, category and process name.
TEST(JournalIntegrationTest, WrittenEntriesReadBackBySubsystem) {
  if (!journalDaemonListens()) {
    GTEST_SKIP() << "no systemd-journald socket on this machine";
  }
  const auto since = std::chrono::system_clock::now() - 1s;
  const std::string marker = "journal round trip " + crypto::randomUuid();
  SystemJournalWriter writer;
  writer.write("com.vorlane.mac", "proxy", JournalPriority::error, marker + " host=example");
  writer.write("com.vorlane.mac.cameraextension", "main", JournalPriority::error,
               "[EXT] " + marker + " 100% done");
  writer.write("com.example.other", "app", JournalPriority::info, marker);

  SystemJournalReader reader;
  std::vector<JournalRecord> mine;
  // The journal daemon stores entries asynchronously; poll briefly.
  for (int attempt = 0; attempt < 50 && mine.size() < 2; ++attempt) {
    auto records = reader.read(JournalScope::currentProcess, since, {"com.vorlane.mac"}, 5000);
    ASSERT_TRUE(records.ok()) << records.error().description;
    mine.clear();
    for (const auto& record : records.value()) {
      if (record.message.find(marker) != std::string::npos) {
        mine.push_back(record);
      }
    }
    if (mine.size() < 2) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].subsystem, "com.vorlane.mac");
  EXPECT_EQ(mine[0].category, "proxy");
  EXPECT_EQ(mine[0].priority, 3);
  EXPECT_EQ(mine[0].message, marker + " host=example");
  EXPECT_FALSE(mine[0].processName.empty());
  EXPECT_EQ(mine[1].subsystem, "com.vorlane.mac.cameraextension");
  EXPECT_EQ(mine[1].message, "[EXT] " + marker + " 100% done");
}

}  // namespace
}  // namespace vorlane
