// The virtual camera's two sides against a real PipeWire daemon and WirePlumber (script/test
// starts both): a published device is found by name with its model UID and two streams, an
// independent reader (GStreamer's pipewiresrc) receives the source's frames, and a writer's frames
// arrive in the sink until the writer goes away.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/vcam/pipewire_client.h"
#include "platform/vcam/pipewire_host.h"
#include "tests/platform/vcam/child_process.h"

namespace vorlane::vcam {
namespace {

using namespace std::chrono_literals;

class RecordingDelegate final : public VcamHostDelegate {
 public:
  void sourceStarted() override { ++sourceStarts; }
  void sourceStopped() override { ++sourceStops; }
  void sinkWriterArrived(WriterId writer) override { arrived.push_back(writer); }
  void sinkWriterLeft(WriterId writer) override { left.push_back(writer); }
  void sinkStarted() override { ++sinkStarts; }
  void sinkStopped() override { ++sinkStops; }
  void connectionLost() override { ++lost; }

  int sourceStarts = 0;
  int sourceStops = 0;
  std::vector<WriterId> arrived;
  std::vector<WriterId> left;
  int sinkStarts = 0;
  int sinkStops = 0;
  int lost = 0;
};

std::shared_ptr<PixelBuffer> solidFrame(uint32_t argb) {
  auto frame = PixelBuffer::create(kFrameWidth, kFrameHeight);
  for (int y = 0; y < frame->height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(frame->row(y));
    std::fill(row, row + frame->width(), argb);
  }
  return frame;
}

uint32_t firstPixel(const FrameView& view) {
  uint32_t value = 0;
  std::memcpy(&value, view.data, sizeof(value));
  return value;
}

class VcamIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::pipeWireAvailable())
        << "PipeWire is not running in XDG_RUNTIME_DIR; run the tests through script/test";
    // A name of its own, so tests running side by side never see each other's device.
    description.name = "VorlaneTest-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    description.deviceUUID = crypto::randomUuid();
    description.sourceUUID = crypto::randomUuid();
    description.sinkUUID = crypto::randomUuid();
    description.sourceStreamName = description.name + ".Video";
    description.sinkStreamName = description.name + ".Video.Sink";
    auto published = host.publish(description, delegate, events);
    ASSERT_TRUE(published.ok()) << published.error().description();
  }

  // The device's id, looked up by name the way the sink writer does.
  std::optional<ObjectId> findDevice() {
    for (const auto& device : client.devices()) {
      if (device.name == description.name) {
        return device.id;
      }
    }
    return std::nullopt;
  }

  DeviceDescription description;
  std::shared_ptr<ManualExecutor> events = std::make_shared<ManualExecutor>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  PipeWireVcamHost host;
  PipeWireVcamClient client{"vorlane-test-writer"};
  std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("vcam-it-" + std::to_string(getpid()));
};

TEST_F(VcamIntegrationTest, DeviceIsFoundByNameWithModelUIDAndSourceThenSink) {
  auto device = findDevice();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(client.modelUID(*device), std::string(kModelUID));
  auto streams = client.streams(*device);
  ASSERT_TRUE(streams.has_value());
  ASSERT_EQ(streams->size(), 2u);
  // The first stream is the source: a sink queue cannot be opened on it.
  EXPECT_FALSE(client.openSinkQueue(*device, (*streams)[0]).ok());
  EXPECT_TRUE(client.openSinkQueue(*device, (*streams)[1]).ok());
}

TEST_F(VcamIntegrationTest, ReaderReceivesSourceFramesAndItsDepartureStopsTheSource) {
  auto device = findDevice();
  ASSERT_TRUE(device.has_value());
  const ObjectId sourceSerial = (*client.streams(*device))[0];
  std::filesystem::create_directories(work);
  const auto frames = work / "frames.raw";

  testing::ChildProcess reader;
  ASSERT_TRUE(reader.start({"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",
                            "target-object=" + std::to_string(sourceSerial), "num-buffers=5", "!",
                            "video/x-raw,format=BGRA,width=1920,height=1080", "!", "filesink",
                            "location=" + frames.string()},
                           work / "reader.log"));
  // A loaded machine (tests run side by side) can take a while to link a new reader.
  ASSERT_TRUE(events->runUntil([&] { return delegate->sourceStarts >= 1; }, 30s));

  // Frames at 30 a second until the reader has its five and leaves.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    auto frame = solidFrame(0xFF1080F0);
    while (!stop) {
      (void)host.sendOnSource(frameViewOf(*frame), SystemClock::shared()->uptimeNanos());
      std::this_thread::sleep_for(33ms);
    }
  });
  auto status = reader.waitFor(20s);
  stop = true;
  sender.join();
  ASSERT_EQ(status, 0) << "reader did not finish";
  EXPECT_TRUE(events->runUntil(
      [&] { return delegate->sourceStops >= 1 && delegate->sourceStops == delegate->sourceStarts; },
      30s));

  // Five frames, one after the other.
  EXPECT_EQ(std::filesystem::file_size(frames), 5u * kFrameWidth * kFrameHeight * 4);
  std::ifstream first(frames, std::ios::binary);
  std::vector<char> bytes(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4);
  ASSERT_TRUE(first.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
  uint32_t pixel = 0;
  std::memcpy(&pixel, bytes.data() + bytes.size() / 2, sizeof(pixel));
  EXPECT_EQ(pixel, 0xFF1080F0u);
  std::filesystem::remove_all(work);
}

TEST_F(VcamIntegrationTest, ReadersThatCannotTakeBgraGetConvertedFrames) {
  auto device = findDevice();
  ASSERT_TRUE(device.has_value());
  const ObjectId sourceSerial = (*client.streams(*device))[0];
  std::filesystem::create_directories(work);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Pure white: every format has a well-known value for it.
    auto frame = solidFrame(0xFFFFFFFF);
    while (!stop) {
      (void)host.sendOnSource(frameViewOf(*frame), SystemClock::shared()->uptimeNanos());
      std::this_thread::sleep_for(33ms);
    }
  });
  struct Case {
    const char* caps;
    size_t frameBytes;
    uint8_t firstByte;
  };
  const Case cases[] = {{"RGBx", 1920u * 1080 * 4, 0xFF},
                        {"YUY2", 1920u * 1080 * 2, 235},
                        {"I420", 1920u * 1080 * 3 / 2, 235}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    const auto output = work / (std::string(c.caps) + ".raw");
    testing::ChildProcess reader;
    ASSERT_TRUE(
        reader.start({"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",
                      "target-object=" + std::to_string(sourceSerial), "num-buffers=2", "!",
                      "video/x-raw,format=" + std::string(c.caps) + ",width=1920,height=1080", "!",
                      "filesink", "location=" + output.string()},
                     work / "reader.log"));
    ASSERT_EQ(reader.waitFor(20s), 0);
    ASSERT_EQ(std::filesystem::file_size(output), 2 * c.frameBytes);
    std::ifstream file(output, std::ios::binary);
    char first = 0;
    file.read(&first, 1);
    EXPECT_EQ(static_cast<uint8_t>(first), c.firstByte);
  }
  stop = true;
  sender.join();
  std::filesystem::remove_all(work);
}

TEST_F(VcamIntegrationTest, WriterFramesArriveInTheSinkUntilTheWriterStops) {
  auto device = findDevice();
  ASSERT_TRUE(device.has_value());
  auto queue = client.openSinkQueue(*device, (*client.streams(*device))[1]);
  ASSERT_TRUE(queue.ok());
  auto started = queue.value()->start();
  ASSERT_TRUE(started.ok()) << started.error().description();
  EXPECT_GE(queue.value()->capacity(), 2u);
  ASSERT_TRUE(events->runUntil(
      [&] { return delegate->arrived.size() == 1 && delegate->sinkStarts == 1; }, 10s));

  for (uint32_t i = 1; i <= 3; ++i) {
    const uint32_t colour = 0xFF000000u | (i * 0x010203u);
    ASSERT_TRUE(queue.value()->isEmpty());
    auto enqueued = queue.value()->enqueue(*solidFrame(colour), 1000 * i);
    ASSERT_TRUE(enqueued.ok()) << enqueued.error().description();
    std::shared_ptr<TakenFrame> taken;
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (!taken && std::chrono::steady_clock::now() < giveUp) {
      SinkTake take = host.takeFromSink();
      ASSERT_NE(take.outcome, SinkTake::Outcome::error) << take.error.description();
      taken = take.frame;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(taken) << "frame " << i << " never reached the sink";
    EXPECT_EQ(taken->sequence(), i);
    uint32_t seen = 0;
    EXPECT_TRUE(taken->read([&](const FrameView& view) { seen = firstPixel(view); }));
    EXPECT_EQ(seen, colour);
    host.returnToSink(taken);
  }

  queue.value()->stop();
  EXPECT_TRUE(events->runUntil(
      [&] { return delegate->sinkStops == 1 && delegate->left.size() == 1; }, 10s));
  EXPECT_EQ(delegate->left, delegate->arrived);
}

TEST_F(VcamIntegrationTest, SecondWriterIsKeptOffTheSinkWhileTheFirstStreams) {
  auto device = findDevice();
  ASSERT_TRUE(device.has_value());
  const ObjectId sink = (*client.streams(*device))[1];
  auto first = client.openSinkQueue(*device, sink);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value()->start().ok());
  ASSERT_TRUE(events->runUntil([&] { return delegate->sinkStarts == 1; }, 10s));

  PipeWireVcamClient otherApp{"vorlane-test-second-writer"};
  auto second = otherApp.openSinkQueue(*device, sink);
  ASSERT_TRUE(second.ok());
  auto started = second.value()->start();
  EXPECT_FALSE(started.ok());
  events->runUntilIdle();
  EXPECT_EQ(delegate->arrived.size(), 1u);

  // The first writer still feeds the sink.
  ASSERT_TRUE(first.value()->enqueue(*solidFrame(0xFF445566), 1).ok());
  std::shared_ptr<TakenFrame> taken;
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (!taken && std::chrono::steady_clock::now() < giveUp) {
    taken = host.takeFromSink().frame;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(taken);
  uint32_t seen = 0;
  EXPECT_TRUE(taken->read([&](const FrameView& view) { seen = firstPixel(view); }));
  EXPECT_EQ(seen, 0xFF445566u);
}

TEST_F(VcamIntegrationTest, WriterThatVanishesWithoutStoppingStopsTheSink) {
  auto device = findDevice();
  ASSERT_TRUE(device.has_value());
  {
    // A writer on its own connection, dropped without stop(): its stream and link disappear as
    // they would when the writing process dies.
    PipeWireVcamClient writerApp{"vorlane-test-vanishing-writer"};
    auto queue = writerApp.openSinkQueue(*device, (*client.streams(*device))[1]);
    ASSERT_TRUE(queue.ok());
    ASSERT_TRUE(queue.value()->start().ok());
    ASSERT_TRUE(events->runUntil([&] { return delegate->sinkStarts == 1; }, 10s));
  }
  EXPECT_TRUE(events->runUntil(
      [&] { return delegate->sinkStops == 1 && delegate->left.size() == 1; }, 10s));
}

}  // namespace
}  // namespace vorlane::vcam
