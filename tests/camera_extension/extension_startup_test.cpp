/*
 * Checks the camera extension's start-up steps in-process: readIdentity parses identity text and
 * writes the start entries through an ExtensionLog into a RecordingJournal, readInfoFile loads
 * that text from disk under a size limit, and ProviderSource::create publishes a device
 * description to a FakeVcamHost. Every StartupTest shares one journal and one log built over it,
 * and tests clear the journal between calls so that entry counts and positions refer to a single
 * call. Expectations cover both the message text and the subsystem, category and priority each
 * entry is written with.
 */
#include "camera-extension/extension_startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/manual_executor.h"
#include "platform/vcam/fake_vcam.h"
#include "tests/camera_extension/recording_journal.h"

namespace vorlane::extension {
namespace {

// Mixes layouts: a comment line, a key with no spaces around '=', a lower-case UUID, and spaces
// before the key and around the value; the tests expect all three UUIDs to come back unchanged,
// with the surrounding spaces dropped.
const char* kGoodInfo =
    "# identity\n"
    "CFBundleIdentifier = com.vorlane.desktop.camera\n"
    "VorlaneDeviceUUID = 5A8847CE-C11B-48E2-B59E-8D4C67689720\n"
    "VorlaneSourceUUID=c5bf43c8-e4da-4df5-98eb-c07ff7b238df\n"
    "  VorlaneSinkUUID =  3AC4A9B6-972A-40E2-BF9C-3CA2922D770A  \n";

class StartupTest : public ::testing::Test {
 protected:
  // Shared with the log below, so each entry that code under test writes through log can be read
  // back here.
  std::shared_ptr<testing::RecordingJournal> journal =
      std::make_shared<testing::RecordingJournal>();
  std::shared_ptr<const ExtensionLog> log = std::make_shared<const ExtensionLog>(journal);
};

TEST_F(StartupTest, WritesTheStartEntriesAndKeepsTheUUIDsExactlyAsWritten) {
  // 4242 is the process ID the entries report; taking it as an argument makes the PID entry
  // predictable.
  auto info = readIdentity(*log, 4242, std::string(kGoodInfo));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().deviceUUID, "5A8847CE-C11B-48E2-B59E-8D4C67689720");
  // Lower case stays lower case.
  EXPECT_EQ(info.value().sourceUUID, "c5bf43c8-e4da-4df5-98eb-c07ff7b238df");
  EXPECT_EQ(info.value().sinkUUID, "3AC4A9B6-972A-40E2-BF9C-3CA2922D770A");
  // Start, PID and bundle are written before the UUIDs are checked, then one entry per UUID with
  // the value exactly as read.
  EXPECT_EQ(journal->messages(), (std::vector<std::string>{
                                     "[EXT] ===== Extension process starting =====",
                                     "[EXT] PID: 4242",
                                     "[EXT] Bundle: com.vorlane.desktop.camera",
                                     "[EXT] Device UUID: 5A8847CE-C11B-48E2-B59E-8D4C67689720",
                                     "[EXT] Source UUID: c5bf43c8-e4da-4df5-98eb-c07ff7b238df",
                                     "[EXT] Sink UUID: 3AC4A9B6-972A-40E2-BF9C-3CA2922D770A",
                                 }));
  // Every start entry, the UUID ones included, goes out at error priority under the extension's
  // subsystem and the 'main' category.
  for (const auto& entry : journal->entries()) {
    EXPECT_EQ(entry.subsystem, "com.vorlane.mac.cameraextension");
    EXPECT_EQ(entry.category, "main");
    EXPECT_EQ(entry.priority, JournalPriority::error);
  }
}

TEST_F(StartupTest, MissingOrMalformedUUIDStopsBeforeTheUUIDEntries) {
  const std::string device = "VorlaneDeviceUUID = 5A8847CE-C11B-48E2-B59E-8D4C67689720\n";
  const std::string source = "VorlaneSourceUUID = C5BF43C8-E4DA-4DF5-98EB-C07FF7B238DF\n";
  const std::string sink = "VorlaneSinkUUID = 3AC4A9B6-972A-40E2-BF9C-3CA2922D770A\n";
  // Each case removes one key or spoils one value: the second to fourth cases lack the device,
  // source and sink keys in turn; 'short' has one hex digit too few in its last group; 'not hex'
  // ends in G; 'dashes' joins two groups and lengthens the last, so the total stays 36 characters
  // (12+1+4+1+4+1+13) but the dashes sit in the wrong places; the last has an empty value.
  const std::vector<std::optional<std::string>> broken = {
      std::nullopt,  // no file at all
      source + sink,
      device + sink,
      device + source,
      "VorlaneDeviceUUID = 5A8847CE-C11B-48E2-B59E-8D4C6768972\n" + source + sink,   // short
      device + "VorlaneSourceUUID = C5BF43C8-E4DA-4DF5-98EB-C07FF7B238DG\n" + sink,  // not hex
      device + source + "VorlaneSinkUUID = 3AC4A9B6972A-40E2-BF9C-3CA2922D770A0\n",  // dashes
      device + source + "VorlaneSinkUUID =\n",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text.value_or("<no file>"));
    // Cleared for each case, so the count below covers only this call.
    journal->clear();
    auto info = readIdentity(*log, 1, text);
    ASSERT_FALSE(info.ok());
    // A missing file and a bad UUID both come back as this same message.
    EXPECT_EQ(info.error(), "[EXT] Failed to read UUIDs from Info.plist");
    // Start, PID and bundle only.
    EXPECT_EQ(journal->entries().size(), 3u);
  }
}

TEST_F(StartupTest, BundleWithoutIdentifierIsLoggedAsNil) {
  std::string text = kGoodInfo;
  // Removes the CFBundleIdentifier line with its newline: the length runs from the key to the next
  // '\n', plus one to include it.
  text.erase(text.find("CFBundleIdentifier"), text.find('\n', text.find("CFBundleIdentifier")) -
                                                  text.find("CFBundleIdentifier") + 1);
  ASSERT_TRUE(readIdentity(*log, 1, text).ok());
  // Index 2 is the bundle entry, after start and PID; a missing identifier is logged as nil and
  // does not make the read fail.
  EXPECT_EQ(journal->messages()[2], "[EXT] Bundle: nil");
  journal->clear();
  // With no file at all the read fails, yet the bundle entry is still written, again as nil.
  EXPECT_FALSE(readIdentity(*log, 1, std::nullopt).ok());
  EXPECT_EQ(journal->messages()[2], "[EXT] Bundle: nil");
}

// readInfoFile rejects a file one byte over kMaxInfoFileSize, returns a normal file's content byte
// for byte, and returns nothing once the file is gone.
TEST(ExtensionInfoTest, OversizedFileIsNotRead) {
  auto path = std::filesystem::temp_directory_path() / "vorlane-camera-oversized.info";
  {
    std::ofstream file(path);
    file << std::string(kMaxInfoFileSize + 1, '#');
  }
  EXPECT_FALSE(readInfoFile(path).has_value());
  {
    // Truncating replaces the oversized content, so only kGoodInfo is read back.
    std::ofstream file(path, std::ios::trunc);
    file << kGoodInfo;
  }
  EXPECT_EQ(readInfoFile(path), std::string(kGoodInfo));
  std::filesystem::remove(path);
  EXPECT_FALSE(readInfoFile(path).has_value());
}

TEST_F(StartupTest, ProviderPublishesTheDeviceWithItsIdentityOrStopsWithTheReason) {
  auto queue = std::make_shared<ManualExecutor>();
  auto host = std::make_shared<vcam::FakeVcamHost>();
  auto info = parseExtensionInfo(kGoodInfo);
  ASSERT_TRUE(info.ok());
  // 'tester' is the user name that appears in the 'Running as user' entry below.
  auto provider = ProviderSource::create(queue, host, log, info.value(), nullptr, "tester");
  ASSERT_TRUE(provider.ok());
  // The queue is never run, so the description is already on the fake host when create returns.
  vcam::DeviceDescription published = host->description();
  EXPECT_EQ(published.name, "Vorlane");
  EXPECT_EQ(published.modelUID, "Vorlane.FrameProtocol2");
  EXPECT_EQ(published.manufacturer, "Vorlane");
  EXPECT_EQ(published.sourceStreamName, "Vorlane.Video");
  EXPECT_EQ(published.sinkStreamName, "Vorlane.Video.Sink");
  EXPECT_EQ(published.deviceUUID, info.value().deviceUUID);
  EXPECT_EQ(published.sourceUUID, info.value().sourceUUID);
  EXPECT_EQ(published.sinkUUID, info.value().sinkUUID);
  // Three entries, each under the 'jxProvider' category: init, the user name passed in, and the
  // stream layout with the source at index 0 and the sink at index 1.
  EXPECT_EQ(journal->messages(),
            (std::vector<std::string>{
                "[EXT] jxDeviceSource init", "[EXT] Running as user: tester",
                "[EXT] Device created with source stream (index 0) and sink stream (index 1)"}));
  for (const auto& entry : journal->entries()) {
    EXPECT_EQ(entry.category, "jxProvider");
  }

  auto refusing = std::make_shared<vcam::FakeVcamHost>();
  // This host refuses to publish with a disconnected error; create then fails with 'Failed to add
  // device: ' followed by that error's description.
  refusing->failPublish(vcam::VcamError::of(vcam::VcamErrorKind::disconnected));
  auto failed = ProviderSource::create(queue, refusing, log, info.value(), nullptr, "tester");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to add device: " +
                vcam::VcamError::of(vcam::VcamErrorKind::disconnected).description());
}

}  // namespace
}  // namespace vorlane::extension
