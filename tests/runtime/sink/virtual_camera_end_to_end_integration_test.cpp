// The virtual camera end to end, against the real PipeWire daemon and WirePlumber that script/test
// starts: the real vorlane-camera program publishes "Vorlane"; an independent reader (GStreamer's
// pipewiresrc) sees the waiting picture at about 30 frames a second; the real sink writer, in a
// process of its own, feeds numbered frames that the reader receives exactly; killing the writer
// brings the waiting picture back within a few frame intervals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/logging/log_center.h"
#include "app/runtime/sink/virtual_camera_sink_client.h"
#include "platform/vcam/pipewire_client.h"
#include "platform/vcam/pipewire_reader.h"
#include "tests/platform/vcam/child_process.h"
#include "tests/runtime/sink/counter_frames.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrameBytes = size_t{vcam::kFrameWidth} * vcam::kFrameHeight * 4;
constexpr uint32_t kPlaceholderPixel = 0xFF323232;

uint32_t firstPixel(const uint8_t* data) {
  uint32_t value = 0;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

bool fileContains(const std::filesystem::path& path, const std::string& text) {
  std::ifstream file(path);
  std::string content((std::istreambuf_iterator<char>(file)), {});
  return content.find(text) != std::string::npos;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::pipeWireAvailable())
        << "PipeWire is not running in XDG_RUNTIME_DIR; run the tests through script/test";
    LogCenter::shared().setFileLoggingEnabled(false);
    LogCenter::shared().setJournalWriter(nullptr);
    std::filesystem::create_directories(work);
  }
  void TearDown() override { std::filesystem::remove_all(work); }

  // Runs pipewiresrc on the source until it has `frames` buffers; returns how long it took.
  std::optional<Clock::duration> readFrames(vcam::ObjectId source, int frames,
                                            const std::string& sink,
                                            std::vector<std::string> sinkArgs = {}) {
    testing::ChildProcess reader;
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0",
                                     "-q",
                                     "pipewiresrc",
                                     "target-object=" + std::to_string(source),
                                     "num-buffers=" + std::to_string(frames),
                                     "!",
                                     "video/x-raw,format=BGRA,width=1920,height=1080",
                                     "!",
                                     sink};
    argv.insert(argv.end(), sinkArgs.begin(), sinkArgs.end());
    const auto started = Clock::now();
    if (!reader.start(argv, work / "reader.log")) {
      return std::nullopt;
    }
    auto status = reader.waitFor(30s);
    if (status != 0) {
      return std::nullopt;
    }
    return Clock::now() - started;
  }

  std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("vorlane-e2e-" + std::to_string(getpid()));
};

TEST_F(EndToEndTest, ReaderSeesThePlaceholderThenTheWritersFramesThenThePlaceholderAgain) {
  testing::ChildProcess extension;
  ASSERT_TRUE(extension.start({VORLANE_CAMERA_PROGRAM}, work / "extension.log"));

  // The device appears under its name, with its model UID and two streams.
  auto bus = std::make_shared<vcam::PipeWireVcamClient>("vorlane-e2e-test");
  std::optional<vcam::ObjectId> device;
  for (auto giveUp = Clock::now() + 10s; !device && Clock::now() < giveUp;) {
    device = findVirtualCameraDevice(*bus, /*suppressDeviceLog=*/true);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(device.has_value()) << "no \"Vorlane\" device appeared";
  EXPECT_EQ(readDeviceModelUID(*bus, *device), std::string(vcam::kModelUID));
  ASSERT_TRUE(sinkStreamID(*bus, *device).has_value());
  const vcam::ObjectId source = (*bus->streams(*device))[0];

  // 1. The waiting picture, at about 30 frames a second.
  auto elapsed = readFrames(source, 46, "fakesink");
  ASSERT_TRUE(elapsed.has_value()) << "reader failed";
  // 45 intervals after the first frame; the reader's own start-up adds a little.
  RecordProperty(
      "placeholder_46_frames_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count()));
  EXPECT_GT(*elapsed, 1200ms);
  EXPECT_LT(*elapsed, 3000ms);
  const auto still = work / "still.raw";
  ASSERT_TRUE(readFrames(source, 1, "filesink", {"location=" + still.string()}).has_value());
  {
    std::ifstream file(still, std::ios::binary);
    std::vector<uint8_t> frame(kFrameBytes);
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(frame.data()), kFrameBytes));
    EXPECT_EQ(firstPixel(frame.data()), kPlaceholderPixel);
    // Some text in the middle rows.
    bool text = false;
    for (size_t x = 0; x < 1920 && !text; ++x) {
      text = firstPixel(&frame[(535 * 1920 + x) * 4]) != kPlaceholderPixel;
    }
    EXPECT_TRUE(text);
  }

  // 2. The real writer feeds numbered frames; the reader receives exactly those.
  testing::ChildProcess writer;
  ASSERT_TRUE(writer.start({VORLANE_COUNTER_WRITER}, work / "writer.log"));
  for (auto giveUp = Clock::now() + 10s;
       !fileContains(work / "writer.log", "connected") && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fileContains(work / "writer.log", "connected")) << "the writer never connected";
  // The extension takes the writer's frames at most one take interval later.
  std::this_thread::sleep_for(200ms);
  const auto frames = work / "frames.raw";
  ASSERT_TRUE(readFrames(source, 5, "filesink", {"location=" + frames.string()}).has_value());
  {
    std::ifstream file(frames, std::ios::binary);
    std::vector<uint8_t> frame(kFrameBytes);
    uint32_t previous = 0;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(file.read(reinterpret_cast<char*>(frame.data()), kFrameBytes)) << i;
      auto number = testing::counterOf(vcam::FrameView{frame.data(), 1920 * 4, 1920, 1080});
      ASSERT_TRUE(number.has_value()) << "frame " << i << " is not one of the writer's";
      EXPECT_GE(*number, previous);
      previous = *number;
      auto expected = testing::counterFrame(*number);
      EXPECT_EQ(std::memcmp(frame.data(), expected->data(), kFrameBytes), 0)
          << "frame " << i << " (number " << *number << ") differs from what was written";
    }
  }

  // 3. The writer dies without stopping: the placeholder comes back within a few ticks.
  std::mutex mutex;
  std::optional<Clock::time_point> lastNumbered;
  std::optional<Clock::time_point> placeholderAgain;
  bool numberedAfterPlaceholder = false;
  auto reader = vcam::PipeWireFrameReader::open(source, [&](const vcam::FrameView& frame,
                                                            uint64_t) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (testing::counterOf(frame)) {
      lastNumbered = now;
      numberedAfterPlaceholder = numberedAfterPlaceholder || placeholderAgain.has_value();
    } else if (firstPixel(frame.data) == kPlaceholderPixel && lastNumbered && !placeholderAgain) {
      placeholderAgain = now;
    }
  });
  ASSERT_TRUE(reader.ok()) << reader.error().description();
  for (auto giveUp = Clock::now() + 10s; Clock::now() < giveUp;) {
    {
      std::lock_guard lock(mutex);
      if (lastNumbered) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto killedAt = Clock::now();
  writer.kill(SIGKILL);
  ASSERT_TRUE(writer.waitFor(5s).has_value());
  for (auto giveUp = Clock::now() + 5s; Clock::now() < giveUp;) {
    {
      std::lock_guard lock(mutex);
      if (placeholderAgain) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(placeholderAgain.has_value()) << "the placeholder did not come back";
    RecordProperty("placeholder_back_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        *placeholderAgain - killedAt)
                                        .count()));
    EXPECT_LT(*placeholderAgain - killedAt, 500ms);
    EXPECT_FALSE(numberedAfterPlaceholder);
  }
  reader.value().reset();

  // The extension ends cleanly on SIGTERM.
  extension.kill(SIGTERM);
  EXPECT_EQ(extension.waitFor(5s), 0);
}

}  // namespace
}  // namespace vorlane
