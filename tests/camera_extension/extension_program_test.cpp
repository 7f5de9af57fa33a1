// The vorlane-camera program's start-up failures, run as a process: a broken identity file or a
// missing media server stops it with its message, before anything is published.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/platform/vcam/child_process.h"

namespace vorlane::extension {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

class ExtensionProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    // A copy of the program, so that the identity file beside it is the test's own.
    std::filesystem::copy_file(VORLANE_CAMERA_PROGRAM, program,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void writeInfo(const std::string& text) { std::ofstream(dir / "vorlane-camera.info") << text; }

  // Runs the program without any media server; returns its exit status.
  std::optional<int> run() {
    testing::ChildProcess child;
    if (!child.start({program.string()}, dir / "output.log",
                     {"PIPEWIRE_REMOTE=" + (dir / "no-such-socket").string(),
                      "XDG_RUNTIME_DIR=" + dir.string()})) {
      return std::nullopt;
    }
    return child.waitFor(20s);
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vorlane-camera-program-" + std::to_string(getpid()));
  std::filesystem::path program = dir / "vorlane-camera";
};

TEST_F(ExtensionProgramTest, MissingOrBrokenIdentityStopsWithTheUUIDMessage) {
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(readAll(dir / "output.log"), "[EXT] Failed to read UUIDs from Info.plist\n");

  std::filesystem::remove(dir / "output.log");
  writeInfo(
      "VorlaneDeviceUUID = 5A8847CE-C11B-48E2-B59E-8D4C67689720\n"
      "VorlaneSourceUUID = C5BF43C8-E4DA-4DF5-98EB-C07FF7B238DF\n"
      "VorlaneSinkUUID = not-a-uuid\n");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(readAll(dir / "output.log"), "[EXT] Failed to read UUIDs from Info.plist\n");
}

TEST_F(ExtensionProgramTest, WithoutMediaServerTheDeviceCannotBeAdded) {
  writeInfo(
      "VorlaneDeviceUUID = 5A8847CE-C11B-48E2-B59E-8D4C67689720\n"
      "VorlaneSourceUUID = C5BF43C8-E4DA-4DF5-98EB-C07FF7B238DF\n"
      "VorlaneSinkUUID = 3AC4A9B6-972A-40E2-BF9C-3CA2922D770A\n");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(readAll(dir / "output.log").rfind("Failed to add device: ", 0), 0u)
      << readAll(dir / "output.log");
}

}  // namespace
}  // namespace vorlane::extension
