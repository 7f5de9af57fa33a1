/*
 * Drives VirtualCameraSinkClient against a FakeVcamClient and a ManualExecutor whose clock moves
 * only when a test advances it, so connection ticks and transmit ticks fire at exactly known
 * times. Frames enter through submitJpeg or submitPixelBuffer, which post work to the queue; the
 * fixture's submit() runs that work before any transmit. A test either calls start() and advances
 * time to fire the timers, or calls connectIfNeeded() and transmit(true) directly, one step at a
 * time. Results are read from snapshot(), the fake bus's counters and recorded frames, and the log
 * entries captured by ScopedLogCapture.
 */
#include "app/runtime/sink/virtual_camera_sink_client.h"

#include <gtest/gtest.h>

#include "app/capture/frames/frame_headers.h"
#include "app/core/logging/log_center.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/media/jpeg_codec.h"
#include "platform/vcam/fake_vcam.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

using vcam::FakeVcamClient;
using vcam::kFrameHeight;
using vcam::kFrameWidth;
using vcam::ObjectId;
using vcam::VcamError;
using vcam::VcamErrorKind;

// One 30 Hz transmit interval; the timing tests use it to turn a number of ticks into fake-clock
// time.
constexpr Duration kTick = VirtualCameraSinkClient::kTransmitInterval;
// The device lookup interval; a test reaches each connection attempt after start() by advancing
// one of these.
constexpr Duration kConnectionTick = VirtualCameraSinkClient::kConnectionInterval;

// Writes the ARGB value row by row through row(y), so rows are addressed by the buffer's own row
// layout.
std::shared_ptr<PixelBuffer> solid(int width, int height, uint32_t argb) {
  auto buffer = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(buffer->row(y));
    std::fill(row, row + width, argb);
  }
  return buffer;
}

SharedBytes jpegOf(const PixelBuffer& picture) {
  // Quality 95 keeps colours close enough for closeColour's default tolerance of 6.
  auto encoded = encodeJpeg(picture, 95);
  EXPECT_TRUE(encoded.ok());
  // Wraps the result in shared immutable bytes, the form submitJpeg takes.
  return std::make_shared<const Bytes>(std::move(encoded).value());
}

SharedBytes jpegOf(uint32_t argb) {
  // A 640 x 360 solid picture, smaller than the output, so sending it also exercises scaling.
  return jpegOf(*solid(640, 360, argb));
}

SharedBytes garbage() {
  // Bytes that cannot decode as JPEG; the decode-failure tests submit these.
  return std::make_shared<const Bytes>(bytesOf("not a jpeg at all"));
}

uint32_t pixelAt(const PixelBuffer& buffer, int x, int y) {
  // Reads pixel x of row y as one 32-bit value, in the same layout that solid() wrote.
  return reinterpret_cast<const uint32_t*>(buffer.row(y))[x];
}

// Channels within `tolerance` of each other (JPEG is lossy).
bool closeColour(uint32_t actual, uint32_t expected, int tolerance = 6) {
  // Checks all four channels, alpha included. For example, 0xFF0306F9 is within 6 of 0xFF0000FF,
  // since the channel differences are 0, 3, 6 and 6.
  for (int shift = 0; shift < 32; shift += 8) {
    int a = static_cast<int>((actual >> shift) & 0xFF);
    int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) {
      return false;
    }
  }
  return true;
}

class SinkClientTest : public ::testing::Test {
 protected:
  SinkClientTest() {
    LogCenter::shared().setFileLoggingEnabled(false);
    LogCenter::shared().setJournalWriter(nullptr);
  }
  // stop() is followed by runUntilIdle, as in the tests, so anything stop queued runs while the
  // fake bus still exists.
  ~SinkClientTest() override {
    writer->stop();
    queue->runUntilIdle();
  }

  // The default is the current model UID. Passing an older UID or nullopt makes the device count
  // as unverified, which the model-warning test relies on.
  ObjectId addVorlane(std::optional<std::string> model = std::string(vcam::kModelUID)) {
    return bus->addDevice(std::string(vcam::kDeviceName), std::move(model));
  }

  // Connects without the timers, so a test can drive transmissions one by one.
  void connectByHand() {
    writer->connectIfNeeded();
    // This is an ASSERT inside a void helper, so a failure ends only this helper; the caller's
    // test keeps running.
    ASSERT_TRUE(writer->snapshot().connected);
  }

  void submit(SharedBytes jpeg) {
    // Running the queue right away stores the frame and its revision before the test transmits.
    writer->submitJpeg(std::move(jpeg));
    queue->runUntilIdle();
  }

  size_t count(const std::string& message) const { return logs.sink().count(message); }

  std::vector<LogEntry> entries(const std::string& message) const {
    std::vector<LogEntry> result;
    for (const auto& entry : logs.sink().entries()) {
      if (entry.message == message) {
        result.push_back(entry);
      }
    }
    return result;
  }

  // Nanoseconds on the fake clock; the clock only moves through advance() or fakeClock().
  uint64_t now() const { return queue->clock().uptimeNanos(); }

  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeVcamClient> bus = std::make_shared<FakeVcamClient>();
  // Declared after queue and bus, so the members are initialised in declaration order and those
  // two exist when create() receives them.
  std::shared_ptr<VirtualCameraSinkClient> writer = VirtualCameraSinkClient::create(bus, queue);
  // Declared mutable so the const helpers count() and entries() can read the captured sink.
  mutable testing::ScopedLogCapture logs;
};

// ---- Connection ----

TEST_F(SinkClientTest, StartConnectsAtOnceAndStopDisconnects) {
  // The device's second stream, index 1, is the sink stream; start() connects before any tick
  // elapses.
  const ObjectId device = addVorlane();
  writer->start();
  queue->runUntilIdle();

  auto state = writer->snapshot();
  EXPECT_TRUE(state.connected);
  EXPECT_TRUE(state.timersRunning);
  EXPECT_EQ(state.deviceID, device);
  EXPECT_EQ(state.sinkStreamID, (*bus->streams(device))[1]);
  EXPECT_TRUE(bus->isStreaming());
  auto connected = entries("connected to virtual camera sink");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].level, LogLevel::notice);
  EXPECT_TRUE(connected[0].userVisible);
  EXPECT_EQ(connected[0].category, LogCategory::sink);
  EXPECT_EQ(connected[0].metadata, (LogMetadata{{"device", std::to_string(device)},
                                                {"stream", std::to_string(state.sinkStreamID)},
                                                {"queue_capacity", "1"}}));

  writer->stop();
  queue->runUntilIdle();
  EXPECT_FALSE(writer->snapshot().connected);
  EXPECT_FALSE(writer->snapshot().timersRunning);
  EXPECT_FALSE(bus->isStreaming());
  EXPECT_EQ(bus->stopCount(), 1u);
  // Stopped means no more ticks.
  const size_t lookups = bus->devicesCallCount();
  // After stop, advancing three lookup intervals must not query the devices again.
  queue->advance(kConnectionTick * 3);
  EXPECT_EQ(bus->devicesCallCount(), lookups);
}

TEST_F(SinkClientTest, WithoutDeviceEveryTwoSecondsLooksAgainAndLogsOnlyTheDevicesSeen) {
  // This camera has one stream and not the expected name, so it is seen but never chosen.
  bus->addDevice(std::string("Integrated Camera"), std::nullopt, 1);
  writer->start();
  queue->runUntilIdle();
  queue->advance(kConnectionTick * 2);

  // Three lookups: one immediate lookup at start() plus one for each of the two intervals.
  EXPECT_EQ(bus->devicesCallCount(), 3u);
  EXPECT_FALSE(writer->snapshot().connected);
  EXPECT_EQ(bus->openCount(), 0u);
  // Only the per-device debug entries, once per look.
  ASSERT_EQ(logs.sink().entries().size(), 3u);
  for (const auto& entry : logs.sink().entries()) {
    EXPECT_EQ(entry.category, LogCategory::cmio);
    EXPECT_EQ(entry.level, LogLevel::debug);
    EXPECT_EQ(entry.message.rfind("saw CMIO device id=", 0), 0u);
    EXPECT_NE(entry.message.find(" name=Integrated Camera"), std::string::npos);
  }

  // A device appears: the next tick connects; once connected, lookups are silent.
  addVorlane();
  // The connection happens on the next tick, not when the device is added.
  queue->advance(kConnectionTick);
  EXPECT_TRUE(writer->snapshot().connected);
  logs.sink().clear();
  queue->advance(kConnectionTick * 2);
  EXPECT_EQ(logs.sink().count("saw CMIO device", /*prefix=*/true), 0u);
}

TEST_F(SinkClientTest, UnnamedDeviceIsLoggedAsNil) {
  // A device with no name, one stream and no model.
  bus->addDevice(std::nullopt, std::nullopt, 1);
  writer->connectIfNeeded();
  EXPECT_EQ(logs.sink().count("saw CMIO device id=", true), 1u);
  EXPECT_NE(logs.sink().messages()[0].find(" name=<nil>"), std::string::npos);
}

TEST_F(SinkClientTest, OutdatedModelUIDWarnsOncePerDeviceAndStillConnects) {
  const std::string warning =
      "The shared camera driver needs an update. Vorlane can install it: use Update Virtual "
      "Camera or Retry Camera Setup.";
  // Starting fails so that every tick goes through the model check again.
  bus->setStartFailure(VcamError::of(VcamErrorKind::timedOut));
  // An out-of-date model UID. The failing start keeps the writer unconnected, so each attempt
  // re-checks the model.
  const ObjectId old = addVorlane(std::string("Vorlane.FrameProtocol1"));
  writer->start();
  queue->runUntilIdle();
  queue->advance(kConnectionTick * 2);
  // Three attempts, one at start() and one on each of two ticks, fail with the fake's timeout
  // status, yet only one warning is logged, because reportedUnverifiedDeviceID remembers the
  // device.
  EXPECT_EQ(count("CMIODeviceStartStream failed: -1004"), 3u);
  auto warnings = entries(warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, LogLevel::warning);
  EXPECT_TRUE(warnings[0].userVisible);
  EXPECT_EQ(writer->snapshot().reportedUnverifiedDeviceID, old);

  // Gone and back (a new device object, no model at all): warned again; then it connects.
  bus->removeDevice(old);
  // Once the device is gone, the next lookup clears the mark, so a later device can be warned
  // about again.
  queue->advance(kConnectionTick);
  EXPECT_FALSE(writer->snapshot().reportedUnverifiedDeviceID.has_value());
  // A device with no model at all also counts as unverified, which is why the warning count
  // reaches two.
  addVorlane(std::nullopt);
  bus->setStartFailure(std::nullopt);
  queue->advance(kConnectionTick);
  EXPECT_EQ(entries(warning).size(), 2u);
  EXPECT_TRUE(writer->snapshot().connected);

  // A current device clears the mark.
  writer->stop();
  queue->runUntilIdle();
  bus->clearDevices();
  addVorlane();
  writer->start();
  queue->runUntilIdle();
  EXPECT_TRUE(writer->snapshot().connected);
  // A device with the current model UID leaves the mark empty and adds no warning.
  EXPECT_FALSE(writer->snapshot().reportedUnverifiedDeviceID.has_value());
  EXPECT_EQ(entries(warning).size(), 2u);
}

TEST_F(SinkClientTest, ConnectionFailuresAreLoggedAndRetriedEveryTick) {
  struct Case {
    const char* name;
    std::function<void(FakeVcamClient&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one stream",
       [](FakeVcamClient& bus) { bus.addDevice("Vorlane", "Vorlane.FrameProtocol2", 1); },
       "failed to locate sink stream on virtual camera"},
      {"no queue",
       [](FakeVcamClient& bus) {
         bus.addDevice("Vorlane", "Vorlane.FrameProtocol2");
         bus.setOpenFailure(VcamError::fromErrno(-2));
       },
       "CMIOStreamCopyBufferQueue failed: -2"},
      {"start refused",
       [](FakeVcamClient& bus) {
         bus.addDevice("Vorlane", "Vorlane.FrameProtocol2");
         bus.setStartFailure(VcamError::of(VcamErrorKind::refused));
       },
       "CMIODeviceStartStream failed: -1005"},
      // A stream that does not take the frame format is not connected either.
      {"format refused",
       [](FakeVcamClient& bus) {
         bus.addDevice("Vorlane", "Vorlane.FrameProtocol2");
         bus.setStartFailure(VcamError::of(VcamErrorKind::invalidFrame));
       },
       "CMIODeviceStartStream failed: -1006"},
  };
  // Each case builds its own bus, queue and writer so no state carries over, but all cases share
  // the fixture's log capture, hence the clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_shared<FakeVcamClient>();
    auto queue = std::make_shared<ManualExecutor>();
    auto writer = VirtualCameraSinkClient::create(bus, queue);
    logs.sink().clear();
    c.arrange(*bus);
    writer->submitJpeg(jpegOf(0xFF00FF00));
    writer->start();
    queue->runUntilIdle();
    queue->advance(kConnectionTick);
    // Two failures: one at start() and one on the following tick. The frame submitted earlier is
    // never sent while the writer is unconnected.
    EXPECT_EQ(count(c.message), 2u);
    EXPECT_FALSE(writer->snapshot().connected);
    EXPECT_EQ(bus->enqueueCount(), 0u);
    EXPECT_FALSE(bus->isStreaming());
    // Once the fault is gone, the next tick connects.
    bus->setStartFailure(std::nullopt);
    bus->setOpenFailure(std::nullopt);
    // The one-stream fault lies in the device itself, so that case needs a fresh device with the
    // default streams.
    if (c.message.find("sink stream") != std::string::npos) {
      bus->clearDevices();
      bus->addDevice("Vorlane", "Vorlane.FrameProtocol2");
    }
    queue->advance(kConnectionTick);
    EXPECT_TRUE(writer->snapshot().connected);
    writer->stop();
    queue->runUntilIdle();
  }
}

TEST_F(SinkClientTest, DeviceThatVanishesOrIsReplacedIsDroppedAndTheNewOneConnected) {
  bus->setRecordsPixels(false);
  const ObjectId first = addVorlane();
  submit(jpegOf(0xFF336699));
  writer->start();
  queue->runUntilIdle();
  ASSERT_EQ(writer->snapshot().deviceID, first);

  // Replaced (the extension restarted): a new object with the same name.
  bus->removeDevice(first);
  const ObjectId second = addVorlane();
  queue->advance(kConnectionTick);
  EXPECT_EQ(count("virtual camera changed; reconnecting"), 1u);
  EXPECT_EQ(entries("virtual camera changed; reconnecting")[0].level, LogLevel::error);
  EXPECT_FALSE(writer->snapshot().connected);
  EXPECT_EQ(bus->stopCount(), 1u);
  // The frame state survives; the following tick connects to the new device.
  EXPECT_EQ(writer->snapshot().latestFrameRevision, 1u);
  queue->advance(kConnectionTick);
  EXPECT_EQ(writer->snapshot().deviceID, second);

  // Gone for good: dropped, and nothing is sent meanwhile.
  bus->clearDevices();
  // With no device left the writer disconnects, and later ticks enqueue nothing.
  queue->advance(kConnectionTick);
  EXPECT_EQ(count("virtual camera changed; reconnecting"), 2u);
  const size_t sent = bus->enqueueCount();
  queue->advance(kConnectionTick);
  EXPECT_EQ(bus->enqueueCount(), sent);
  EXPECT_FALSE(writer->snapshot().connected);
}

// ---- Transmission ----

TEST_F(SinkClientTest, BeforeAnyFrameTicksOnlyCount) {
  addVorlane();
  writer->start();
  queue->runUntilIdle();
  queue->advance(kTick * 10);
  auto state = writer->snapshot();
  // Eleven ticks: one immediately at start() plus ten advances. With no frame submitted, none of
  // them is fresh, repeated or busy.
  EXPECT_EQ(state.pacingTicks, 11);
  EXPECT_EQ(state.pacingFresh + state.pacingRepeated + state.pacingBusy, 0);
  EXPECT_EQ(bus->enqueueCount(), 0u);
  EXPECT_EQ(state.decodeErrorCount, 0u);
}

TEST_F(SinkClientTest, EmptyJpegChangesNothing) {
  writer->submitJpeg(std::make_shared<const Bytes>());
  writer->submitJpeg(nullptr);
  // Empty bytes and null are dropped before any work is posted, so the revision stays at zero.
  EXPECT_EQ(queue->pendingCount(), 0u);
  queue->runUntilIdle();
  EXPECT_EQ(writer->snapshot().latestFrameRevision, 0u);
}

TEST_F(SinkClientTest, TickSendsOnlyTheNewestOfTwoSubmitsAndDecodesOnlyIt) {
  addVorlane();
  connectByHand();
  submit(jpegOf(0xFF0000FF));
  writer->transmit(true);
  ASSERT_EQ(bus->enqueueCount(), 1u);

  // The first of the two would fail to decode if anyone tried.
  submit(garbage());
  // Revisions run 1 (blue), 2 (garbage) and 3 (red). The transmit sends only revision 3 and counts
  // revision 2 as dropped without decoding it, so decodeErrorCount stays 0.
  submit(jpegOf(0xFFFF0000));
  writer->transmit(true);
  auto state = writer->snapshot();
  EXPECT_EQ(state.pacingFresh, 2);
  EXPECT_EQ(state.pacingDropped, 1);
  EXPECT_EQ(state.decodeErrorCount, 0u);
  EXPECT_EQ(state.lastSentRevision, 3u);
  ASSERT_EQ(bus->enqueueCount(), 2u);
  // The centre pixel of the 1920 x 1080 output is red, the newest picture.
  EXPECT_TRUE(closeColour(pixelAt(*bus->enqueued()[1].pixels, 960, 540), 0xFFFF0000));

  // The next tick repeats the cached picture without decoding again.
  writer->transmit(true);
  // A tick with no new revision counts as repeated.
  EXPECT_EQ(writer->snapshot().pacingRepeated, 1);
  EXPECT_EQ(bus->enqueueCount(), 3u);
}

TEST_F(SinkClientTest, FirstFrameEverSentIsFreshWithoutDrops) {
  addVorlane();
  for (int i = 0; i < 5; ++i) {
    submit(jpegOf(0xFF101010 * static_cast<uint32_t>(i + 1)));
  }
  connectByHand();
  writer->transmit(true);
  auto state = writer->snapshot();
  EXPECT_EQ(state.lastSentRevision, 5u);
  // Revisions 1 to 4 are never sent, yet pacingDropped stays 0, because nothing had been sent
  // before the first send.
  EXPECT_EQ(state.pacingFresh, 1);
  EXPECT_EQ(state.pacingDropped, 0);
}

TEST_F(SinkClientTest, ArrivalModeSubmitIntoBusyQueueCountsBusyAndTheNextTickSendsIt) {
  addVorlane();
  connectByHand();
  // The fake keeps each enqueued frame until drain(), so the queue looks full to the next send.
  bus->setHoldsFrames(true);
  writer->setSendsOnArrival(true);
  submit(jpegOf(0xFF00FF00));
  ASSERT_EQ(bus->enqueueCount(), 1u);

  submit(jpegOf(0xFFFF00FF));
  // In arrival mode a submit sends at once; finding the queue still holding the first frame, it
  // counts busy and leaves revision 2 waiting.
  EXPECT_EQ(writer->snapshot().pacingBusy, 1);
  EXPECT_EQ(bus->enqueueCount(), 1u);

  // The extension takes the first frame; the next tick sends the waiting one at once, since its
  // revision is new (the keep-alive gap does not apply).
  bus->drain();
  queue->fakeClock().advance(kTick);
  writer->transmit(true);
  ASSERT_EQ(bus->enqueueCount(), 2u);
  EXPECT_TRUE(closeColour(pixelAt(*bus->enqueued()[1].pixels, 100, 100), 0xFFFF00FF));
  EXPECT_EQ(writer->snapshot().pacingFresh, 2);
}

TEST_F(SinkClientTest, ArrivalModeRepeatsOnlyAfterTheKeepAliveGap) {
  addVorlane();
  connectByHand();
  writer->setSendsOnArrival(true);
  submit(jpegOf(0xFF00FF00));
  ASSERT_EQ(bus->enqueueCount(), 1u);
  // The send on arrival stamps lastSendNs with the current fake time.
  const uint64_t sentAt = writer->snapshot().lastSendNs;
  EXPECT_EQ(sentAt, now());

  // One nanosecond short of 50 ms sends nothing; at exactly 50 ms since the last send, the
  // unchanged picture is repeated.
  queue->fakeClock().advance(Duration(49'999'999));
  writer->transmit(true);
  EXPECT_EQ(bus->enqueueCount(), 1u);
  queue->fakeClock().advance(Duration(1));
  writer->transmit(true);
  EXPECT_EQ(bus->enqueueCount(), 2u);
  EXPECT_EQ(writer->snapshot().pacingRepeated, 1);

  // Driven by the 30 Hz timer: ticks 33 ms apart repeat on every other tick.
  writer->start();
  queue->runUntilIdle();
  const size_t before = bus->enqueueCount();
  // With ticks 33 ms apart, a repeat needs two ticks (66 ms, at least the 50 ms gap), so six ticks
  // give three sends.
  queue->advance(kTick * 6);
  EXPECT_EQ(bus->enqueueCount(), before + 3);

  // Without arrival mode every tick repeats.
  writer->setSendsOnArrival(false);
  queue->runUntilIdle();
  const size_t paced = bus->enqueueCount();
  queue->advance(kTick * 6);
  // Without arrival mode, each of the six ticks repeats the picture.
  EXPECT_EQ(bus->enqueueCount(), paced + 6);
}

TEST_F(SinkClientTest, UndecodableJpegKeepsTheLastGoodPictureAndIsNotDecodedAgain) {
  addVorlane();
  connectByHand();
  submit(jpegOf(0xFF2080C0));
  writer->transmit(true);
  submit(garbage());
  for (int i = 0; i < 20; ++i) {
    writer->transmit(true);
  }
  auto state = writer->snapshot();
  // Tried once; every tick still sends the good picture.
  EXPECT_EQ(state.decodeErrorCount, 1u);
  EXPECT_EQ(count("failed to decode output JPEG for virtual camera"), 1u);
  ASSERT_EQ(bus->enqueueCount(), 21u);
  for (const auto& frame : bus->enqueued()) {
    EXPECT_TRUE(closeColour(pixelAt(*frame.pixels, 10, 10), 0xFF2080C0));
  }
  // Before any good picture, a bad one sends nothing.
  auto bus2 = std::make_shared<FakeVcamClient>();
  auto writer2 = VirtualCameraSinkClient::create(bus2, queue);
  bus2->addDevice("Vorlane", "Vorlane.FrameProtocol2");
  writer2->connectIfNeeded();
  writer2->submitJpeg(garbage());
  queue->runUntilIdle();
  writer2->transmit(true);
  EXPECT_EQ(bus2->enqueueCount(), 0u);
}

TEST_F(SinkClientTest, DecodeFailuresAreThinnedAndCountedAcrossReconnections) {
  const ObjectId device = addVorlane();
  connectByHand();
  std::vector<std::string> counts;
  // Six hundred failing decodes; the device is replaced before the 250th.
  for (int i = 1; i <= 600; ++i) {
    if (i == 250) {
      // A reconnection does not reset the count.
      bus->removeDevice(device);
      writer->connectIfNeeded();
      addVorlane();
      writer->connectIfNeeded();
      ASSERT_TRUE(writer->snapshot().connected);
    }
    submit(garbage());
    writer->transmit(true);
  }
  for (const auto& entry : entries("failed to decode output JPEG for virtual camera")) {
    EXPECT_EQ(entry.level, LogLevel::error);
    counts.push_back(entry.metadata.at("count"));
  }
  // Logging is thinned to the first three failures and then every 300th. The reconnection at 250
  // does not reset the count, so the entries read 300 and 600.
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "300", "600"}));
}

TEST_F(SinkClientTest, PictureIsStretchedToTheOutputSizeWithAHostTimeStamp) {
  addVorlane();
  connectByHand();
  // 1280 x 720, red on the left half and blue on the right half.
  auto picture = solid(1280, 720, 0xFFFF0000);
  for (int y = 0; y < 720; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(picture->row(y));
    std::fill(row + 640, row + 1280, 0xFF0000FF);
  }
  submit(jpegOf(*picture));
  // The 7 ms advance shows the timestamp comes from the transmit, not from the submit.
  queue->fakeClock().advance(std::chrono::milliseconds(7));
  writer->transmit(true);
  ASSERT_EQ(bus->enqueueCount(), 1u);
  const auto frame = bus->enqueued()[0];
  EXPECT_EQ(frame.pixels->width(), kFrameWidth);
  EXPECT_EQ(frame.pixels->height(), kFrameHeight);
  // Both halves are scaled to the output size, so x 400 falls in the red half and x 1500 in the
  // blue half.
  EXPECT_TRUE(closeColour(pixelAt(*frame.pixels, 400, 540), 0xFFFF0000));
  EXPECT_TRUE(closeColour(pixelAt(*frame.pixels, 1500, 540), 0xFF0000FF));
  EXPECT_EQ(frame.presentationNs, now());
}

TEST_F(SinkClientTest, PixelBufferFramesAreSentAsTheyAreAndNeverDecoded) {
  addVorlane();
  connectByHand();
  auto frame = solid(kFrameWidth, kFrameHeight, 0xFF123456);
  reinterpret_cast<uint32_t*>(frame->row(1079))[1919] = 0xFF654321;
  writer->submitPixelBuffer(frame);
  queue->runUntilIdle();
  auto state = writer->snapshot();
  // A pixel buffer counts as rendered as soon as it is stored, so no decode step is left for the
  // transmit.
  EXPECT_EQ(state.renderedFrameRevision, state.latestFrameRevision);
  writer->transmit(true);
  ASSERT_EQ(bus->enqueueCount(), 1u);
  EXPECT_EQ(pixelAt(*bus->enqueued()[0].pixels, 0, 0), 0xFF123456u);
  // The last pixel of the frame arrives unchanged, showing the buffer is passed through without
  // scaling or conversion.
  EXPECT_EQ(pixelAt(*bus->enqueued()[0].pixels, 1919, 1079), 0xFF654321u);
  EXPECT_EQ(writer->snapshot().decodeErrorCount, 0u);
}

TEST_F(SinkClientTest, EnqueueFailuresOtherThanAFullQueueAreLogged) {
  addVorlane();
  connectByHand();
  submit(jpegOf(0xFF00FF00));
  bus->failNextEnqueue(VcamError::of(VcamErrorKind::queueFull));
  writer->transmit(true);
  bus->failNextEnqueue(VcamError::fromErrno(-32));
  writer->transmit(true);
  auto failures = entries("CMSimpleQueueEnqueue failed");
  ASSERT_EQ(failures.size(), 1u);
  // A full queue is not logged; only the errno failure is logged, with its status.
  EXPECT_EQ(failures[0].metadata, (LogMetadata{{"status", "-32"}}));
  EXPECT_EQ(writer->snapshot().enqueueCount, 0u);
  writer->transmit(true);
  // enqueueCount counts only successful sends, so it reaches 1 after the third transmit.
  EXPECT_EQ(writer->snapshot().enqueueCount, 1u);
}

TEST_F(SinkClientTest, EnqueueLogEveryThreeHundredFramesRestartsWithEachConnection) {
  bus->setRecordsPixels(false);
  const ObjectId device = addVorlane();
  connectByHand();
  submit(jpegOf(0xFF00FF00));
  for (int i = 0; i < 601; ++i) {
    writer->transmit(true);
  }
  std::vector<std::string> counts;
  for (const auto& entry : entries("enqueued virtual camera frame")) {
    EXPECT_EQ(entry.level, LogLevel::debug);
    counts.push_back(entry.metadata.at("count"));
  }
  // Over 601 sends, the debug entry appears for send 1 and then every 300 sends after it.
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "301", "601"}));

  bus->removeDevice(device);
  writer->connectIfNeeded();
  addVorlane();
  writer->connectIfNeeded();
  writer->transmit(true);
  auto after = entries("enqueued virtual camera frame");
  ASSERT_EQ(after.size(), 4u);
  // After the reconnection the count starts again at 1.
  EXPECT_EQ(after.back().metadata.at("count"), "1");
}

// ---- Pacing statistics ----

TEST_F(SinkClientTest, PacingReportAfterOneHundredFiftyTicksThenANewWindow) {
  bus->setRecordsPixels(false);
  addVorlane();
  writer->submitJpeg(jpegOf(0xFF00FF00));
  writer->start();
  queue->runUntilIdle();
  // The busy queue holds the second frame once.
  queue->advance(kTick * 10);
  bus->setHoldsFrames(true);
  queue->advance(kTick * 2);
  bus->setHoldsFrames(false);
  // Counted ticks: 1 at start() plus 10, 2 and 137, giving 150. During the two held ticks, the
  // first repeats and leaves its frame held, and the second finds the queue busy.
  queue->advance(kTick * 137);

  auto reports = entries("sink pacing");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, LogLevel::info);
  EXPECT_FALSE(reports[0].userVisible);
  // The outcomes add up to 149: 1 fresh, 147 repeated and 1 busy. The fresh frame here is a JPEG,
  // and age_ms reads "-".
  EXPECT_EQ(reports[0].metadata, (LogMetadata{{"ticks", "150"},
                                              {"fresh", "1"},
                                              {"repeated", "147"},
                                              {"dropped", "0"},
                                              {"busy", "1"},
                                              {"age_ms", "-"}}));
  // The 150th tick itself already counts in the new window.
  auto state = writer->snapshot();
  EXPECT_EQ(state.pacingTicks, 0);
  EXPECT_EQ(state.pacingRepeated, 1);
}

TEST_F(SinkClientTest, PacingReportCarriesTheArrivalAgesOfFreshFrames) {
  bus->setRecordsPixels(false);
  addVorlane();
  writer->start();
  queue->runUntilIdle();
  for (uint64_t ageMs : {4, 9, 30}) {
    auto frame = solid(kFrameWidth, kFrameHeight, 0xFF445566);
    // The frame's arrival time is set that many milliseconds before the submit.
    frame->arrivalNs = now() - ageMs * 1'000'000;
    writer->submitPixelBuffer(frame);
    queue->advance(kTick);
  }
  // One tick at start(), three in the loop and 146 here make 150, which closes the window.
  queue->advance(kTick * 146);
  auto reports = entries("sink pacing");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].metadata.at("fresh"), "3");
  // Each frame went out one tick after it was submitted.
  const double tickMs = static_cast<double>(kTick.count()) / 1e6;
  const std::vector<double> ages = {4 + tickMs, 9 + tickMs, 30 + tickMs};
  // The expected text is formatted with the same latencySummary, so the comparison checks the ages
  // and not the format.
  EXPECT_EQ(reports[0].metadata.at("age_ms"), latencySummary(ages));
}

TEST_F(SinkClientTest, WindowWithTicksOnlyWritesNoReportButStillResets) {
  writer->start();
  queue->runUntilIdle();
  // With no device and no frame, the start tick plus 149 advances close a window with nothing
  // sent, so no report is written.
  queue->advance(kTick * 149);
  EXPECT_EQ(count("sink pacing"), 0u);
  EXPECT_EQ(writer->snapshot().pacingTicks, 0);
  queue->advance(kTick * 5);
  // The next window has counted exactly the five ticks since the reset.
  EXPECT_EQ(writer->snapshot().pacingTicks, 5);
}

}  // namespace
}  // namespace vorlane
