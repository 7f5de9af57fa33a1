/*
 * Tests DeviceSource against FakeVcamHost on a ManualExecutor. The fake host's events (readers,
 * writers, sink start and stop, dropped connection) reach the device only when the queue runs, so
 * each step is followed by runUntilIdle() or advance(). advance() moves the executor's clock and
 * fires the placeholder and consume timers that fall in that time. The fake records what was sent,
 * taken, returned and refused, and a RecordingJournal keeps the log lines, so the tests check
 * timers, counters and exact messages.
 */
#include "camera-extension/device_source.h"

#include <gtest/gtest.h>

#include "platform/dispatch/manual_executor.h"
#include "platform/vcam/fake_vcam.h"
#include "tests/camera_extension/recording_journal.h"

namespace vorlane::extension {
namespace {

using vcam::FakeVcamHost;
using vcam::SinkTake;
using vcam::VcamError;
using vcam::VcamErrorKind;

// Tick lengths of the device's placeholder and consume timers; tests advance the clock by whole
// multiples of them.
constexpr Duration kPlaceholder = DeviceSource::kPlaceholderInterval;
constexpr Duration kConsume = DeviceSource::kConsumeInterval;

// A small opaque picture. Frames are mostly told apart by data pointer, so the colour matters only
// where firstPixel is checked.
std::shared_ptr<PixelBuffer> solid(uint32_t argb) {
  auto buffer = PixelBuffer::create(64, 36);
  for (int y = 0; y < buffer->height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(buffer->row(y));
    std::fill(row, row + buffer->width(), argb);
  }
  return buffer;
}

class DeviceSourceTest : public ::testing::Test {
 protected:
  DeviceSourceTest() { make(placeholder); }

  // Called again inside a test to start over. Each call builds a new host and device, registers
  // the device as delegate with the test queue as executor, and clears the journal so only later
  // messages are checked.
  void make(std::shared_ptr<const PixelBuffer> picture) {
    host = std::make_shared<FakeVcamHost>();
    device = std::make_shared<DeviceSource>(queue, host, log, std::move(picture), "tester");
    EXPECT_TRUE(host->publish(vcam::DeviceDescription{}, device, queue).ok());
    journal->clear();
  }

  // A writer links to the sink and starts it.
  void writerStarts(vcam::WriterId writer = 7) {
    host->writerArrives(writer);
    host->sinkStarts();
    queue->runUntilIdle();
  }

  // A placeholder frame is recognised by pointing at the placeholder buffer itself, so this also
  // checks that it is sent without a copy.
  size_t placeholderFramesSent() const {
    size_t n = 0;
    for (const auto& frame : host->sent()) {
      n += frame.data == placeholder->data() ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<testing::RecordingJournal> journal =
      std::make_shared<testing::RecordingJournal>();
  std::shared_ptr<const ExtensionLog> log = std::make_shared<const ExtensionLog>(journal);
  std::shared_ptr<const PixelBuffer> placeholder = solid(0xFF323232);
  std::shared_ptr<FakeVcamHost> host;
  std::shared_ptr<DeviceSource> device;
};

TEST_F(DeviceSourceTest, ReaderGetsThePlaceholderAtOnceAndThenThirtyTimesASecond) {
  host->sourceStarts();
  queue->runUntilIdle();
  // One frame goes out as soon as the reader starts, before any timer tick, stamped with the
  // current clock.
  ASSERT_EQ(host->sent().size(), 1u);
  EXPECT_EQ(host->sent()[0].hostTimeNs, queue->clock().uptimeNanos());

  const uint64_t start = queue->clock().uptimeNanos();
  queue->advance(std::chrono::seconds(1));
  auto sent = host->sent();
  // One immediate frame plus 30 ticks in the second gives 31.
  ASSERT_EQ(sent.size(), 31u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].data, placeholder->data());
    // Example: i = 30 expects start + 30 placeholder intervals, so the stamps follow the timer's
    // schedule exactly.
    EXPECT_EQ(sent[i].hostTimeNs, start + i * static_cast<uint64_t>(kPlaceholder.count()));
  }
  EXPECT_EQ(device->frameCount(), 31u);
}

TEST_F(DeviceSourceTest, PlaceholderRunsUntilTheLastReaderLeaves) {
  // Two readers give a counter of 2; the timer must survive the first stop and end only at zero.
  host->sourceStarts();
  host->sourceStarts();
  queue->runUntilIdle();
  EXPECT_EQ(device->streamingCounter(), 2u);
  host->sourceStops();
  queue->runUntilIdle();
  EXPECT_EQ(device->streamingCounter(), 1u);
  EXPECT_TRUE(device->placeholderTimerRunning());
  host->sourceStops();
  queue->runUntilIdle();
  EXPECT_EQ(device->streamingCounter(), 0u);
  EXPECT_FALSE(device->placeholderTimerRunning());
  // After the last stop, a further second of clock time sends nothing.
  const size_t sent = host->sent().size();
  queue->advance(std::chrono::seconds(1));
  EXPECT_EQ(host->sent().size(), sent);
  // A stop with nobody reading leaves the counter at 0.
  host->sourceStops();
  queue->runUntilIdle();
  EXPECT_EQ(device->streamingCounter(), 0u);
}

TEST_F(DeviceSourceTest, WriterFramesReplaceThePlaceholderUntilTheSinkStops) {
  host->sourceStarts();
  queue->runUntilIdle();
  writerStarts();
  // A writer plus a sink start produce these three lines in this order.
  EXPECT_EQ(
      journal->messages(),
      (std::vector<std::string>{"[EXT] Sink: authorizedToStartStream for client",
                                "[EXT] Sink: startStream", "[EXT] startStreamingSink called"}));
  const size_t placeholders = placeholderFramesSent();

  auto first = host->queueFrame(0xFF00FF00, 11);
  auto second = host->queueFrame(0xFFFF0000, 12);
  // Three consume ticks take both queued frames; no placeholder goes out meanwhile, since writer
  // frames replace it.
  queue->advance(kConsume * 3);
  EXPECT_EQ(placeholderFramesSent(), placeholders);
  auto sent = host->sent();
  ASSERT_EQ(sent.size(), placeholders + 2);
  // The very buffers the writer enqueued, stamped with the time they went out.
  EXPECT_EQ(sent[placeholders].data, first->pixels()->data());
  EXPECT_EQ(sent[placeholders + 1].data, second->pixels()->data());
  EXPECT_EQ(sent[placeholders + 1].firstPixel, 0xFFFF0000u);
  // Each taken frame is handed back to the writer in take order, which frees the writer's queue.
  EXPECT_EQ(host->returnedSequences(), (std::vector<uint64_t>{11, 12}));

  host->sinkStops();
  queue->runUntilIdle();
  EXPECT_FALSE(device->isSinkStarted());
  EXPECT_FALSE(device->consumeTimerRunning());
  // Once the sink stops, one placeholder interval brings exactly one placeholder frame back.
  queue->advance(kPlaceholder);
  EXPECT_EQ(placeholderFramesSent(), placeholders + 1);
  EXPECT_EQ(journal->count("[EXT] Sink: stopStream"), 1u);
  EXPECT_EQ(journal->count("[EXT] stopStreamingSink called"), 1u);
}

TEST_F(DeviceSourceTest, FramesFedWhileNobodyReadsAreTakenAndReturnedButNotSent) {
  writerStarts();
  host->queueFrame(0xFF00FF00, 1);
  host->queueFrame(0xFF00FF00, 2);
  // With no reader nothing is sent, yet frames are still taken, returned and counted.
  queue->advance(kConsume * 4);
  EXPECT_TRUE(host->sent().empty());
  EXPECT_EQ(host->returnedSequences(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(device->frameCount(), 2u);
  // One take per tick, including the first at once.
  EXPECT_EQ(host->takeCount(), 5u);
}

TEST_F(DeviceSourceTest, ForwardedFramesAreNumberedTogetherWithPlaceholderFrames) {
  // Fresh start, no placeholder before: the first forwarded frame is #1 and is logged.
  writerStarts();
  host->queueFrame(0xFF00FF00, 1);
  queue->runUntilIdle();
  // writerStarts already made the immediate take on an empty sink, so this tick takes the queued
  // frame.
  queue->advance(kConsume);
  EXPECT_EQ(journal->count("[EXT] Forwarded frame #1 from sink to source"), 1u);

  // After five placeholder frames the first forwarded frame is #6 and is not logged.
  make(placeholder);
  host->sourceStarts();
  queue->runUntilIdle();
  // One immediate frame plus four ticks makes five placeholder frames before the writer starts.
  queue->advance(kPlaceholder * 4);
  ASSERT_EQ(device->frameCount(), 5u);
  writerStarts();
  host->queueFrame(0xFF00FF00, 1);
  queue->advance(kConsume);
  EXPECT_EQ(device->frameCount(), 6u);
  EXPECT_EQ(journal->count("[EXT] Forwarded frame #6 from sink to source"), 0u);
  // #601 is.
  for (int i = 0; i < 595; ++i) {
    host->queueFrame(0xFF00FF00, 2);
  }
  queue->advance(kConsume * 595);
  EXPECT_EQ(device->frameCount(), 601u);
  EXPECT_EQ(journal->count("[EXT] Forwarded frame #601 from sink to source"), 1u);
}

TEST_F(DeviceSourceTest, FailedTakesShareOneCounterForTheirThinning) {
  writerStarts();
  for (int i = 0; i < 3; ++i) {
    host->queueTake(SinkTake::none());
  }
  host->queueTake(SinkTake::failed(VcamError::of(VcamErrorKind::notStreaming)));
  // An empty sink is not a failure.
  host->queueTake(SinkTake::empty());
  // The immediate take in writerStarts met an empty sink, so five ticks consume exactly the five
  // queued results. The three `none` takes and the one error count as four; the `empty` take is
  // not counted.
  queue->advance(kConsume * 5);
  EXPECT_EQ(journal->count("[EXT] consumeSampleBuffer returned nil buffer (no error)"), 3u);
  EXPECT_EQ(device->consumeErrorCount(), 4u);
  EXPECT_EQ(journal->count("[EXT] consumeSampleBuffer error #4: " +
                           VcamError::of(VcamErrorKind::notStreaming).description()),
            0u);

  // Every one of these 996 takes fails, taking the shared count to 1000.
  for (int i = 0; i < 996; ++i) {
    host->queueTake(SinkTake::failed(VcamError::of(VcamErrorKind::invalidFrame, "short buffer")));
  }
  queue->advance(kConsume * 996);
  EXPECT_EQ(device->consumeErrorCount(), 1000u);
  size_t errorEntries = 0;
  // rfind with position 0 checks that the message starts with the prefix. Only #1000 matches here,
  // so #4 through #999 were not logged.
  for (const auto& message : journal->messages()) {
    errorEntries += message.rfind("[EXT] consumeSampleBuffer error #", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(errorEntries, 1u);
  EXPECT_EQ(
      journal->count("[EXT] consumeSampleBuffer error #1000: " +
                     VcamError::of(VcamErrorKind::invalidFrame, "short buffer").description()),
      1u);
}

TEST_F(DeviceSourceTest, ErrorsBeforeTheFourthAreLogged) {
  writerStarts();
  // An error as the first failed take is logged with its number and description; the `none` after
  // it gets its own line.
  host->queueTake(SinkTake::failed(VcamError::of(VcamErrorKind::disconnected)));
  host->queueTake(SinkTake::none());
  queue->advance(kConsume * 2);
  EXPECT_EQ(journal->count("[EXT] consumeSampleBuffer error #1: " +
                           VcamError::of(VcamErrorKind::disconnected).description()),
            1u);
  EXPECT_EQ(journal->count("[EXT] consumeSampleBuffer returned nil buffer (no error)"), 1u);
}

TEST_F(DeviceSourceTest, SecondSinkStartReplacesTheConsumeTimer) {
  writerStarts();
  // A second start while the sink runs must replace the timer: nine ticks give nine takes, where
  // two timers would give eighteen.
  device->startStreamingSink();
  queue->runUntilIdle();
  const size_t takes = host->takeCount();
  queue->advance(kConsume * 9);
  EXPECT_EQ(host->takeCount(), takes + 9);
}

TEST_F(DeviceSourceTest, SinkStartWithoutAWriterStartsNothing) {
  host->sourceStarts();
  // The sink starts with no writer having arrived.
  host->sinkStarts();
  queue->runUntilIdle();
  EXPECT_EQ(journal->messages(), (std::vector<std::string>{"[EXT] Sink: startStream",
                                                           "[EXT] Sink: no client captured!"}));
  EXPECT_FALSE(device->isSinkStarted());
  queue->advance(kPlaceholder * 3);
  // The placeholder goes on: one immediate frame plus three ticks makes four, and no take happens.
  EXPECT_EQ(placeholderFramesSent(), 4u);
  EXPECT_EQ(host->takeCount(), 0u);
}

TEST_F(DeviceSourceTest, SecondWriterIsRefusedWhileTheFirstFeedsTheSink) {
  writerStarts(7);
  // A second writer arrives while writer 7 feeds the sink; it is refused, and the log line names
  // both.
  host->writerArrives(9);
  queue->runUntilIdle();
  EXPECT_EQ(host->refusedWriters(), (std::vector<vcam::WriterId>{9}));
  EXPECT_EQ(journal->messages().back(),
            "[EXT] Sink: refused a second writer (9); writer 7 is feeding the sink");
  EXPECT_EQ(device->sinkClient(), 7u);
  // The refused writer's link goes away; the first one keeps streaming.
  host->writerLeaves(9);
  queue->runUntilIdle();
  EXPECT_TRUE(device->isSinkStarted());

  // Once the first has gone, a new writer is welcome.
  host->writerLeaves(7);
  // Only after the first writer leaves and the sink stops does writer 9 become the sink client;
  // the refusal list stays at one.
  host->sinkStops();
  host->writerArrives(9);
  host->sinkStarts();
  queue->runUntilIdle();
  EXPECT_EQ(device->sinkClient(), 9u);
  EXPECT_TRUE(device->isSinkStarted());
  EXPECT_EQ(host->refusedWriters().size(), 1u);
}

TEST_F(DeviceSourceTest, WriterThatVanishesWithoutStoppingBringsThePlaceholderBack) {
  host->sourceStarts();
  queue->runUntilIdle();
  writerStarts(7);
  const size_t placeholders = placeholderFramesSent();
  journal->clear();

  // The writer's link goes away before any sink stop. The device stops the sink itself and logs
  // why.
  host->writerLeaves(7);
  queue->runUntilIdle();
  EXPECT_FALSE(device->isSinkStarted());
  EXPECT_FALSE(device->consumeTimerRunning());
  EXPECT_EQ(journal->messages(),
            (std::vector<std::string>{"[EXT] Sink: writer went away without stopping the stream",
                                      "[EXT] Sink: stopStream", "[EXT] stopStreamingSink called"}));
  queue->advance(kPlaceholder);
  EXPECT_EQ(placeholderFramesSent(), placeholders + 1);
  // The stream's own stop that follows changes nothing more.
  host->sinkStops();
  queue->runUntilIdle();
  EXPECT_EQ(journal->count("[EXT] Sink: stopStream"), 1u);
}

TEST_F(DeviceSourceTest, WithoutPlaceholderPictureStartsStillCountAndFramesAreForwarded) {
  // A null picture: readers are still counted and ticks still number frames, but nothing is sent.
  // One immediate tick plus two more gives a frameCount of 3.
  make(nullptr);
  host->sourceStarts();
  queue->runUntilIdle();
  queue->advance(kPlaceholder * 2);
  EXPECT_EQ(device->streamingCounter(), 1u);
  EXPECT_TRUE(host->sent().empty());
  // Placeholder ticks still count frames.
  EXPECT_EQ(device->frameCount(), 3u);

  writerStarts();
  auto frame = host->queueFrame(0xFF0000FF, 5);
  queue->advance(kConsume);
  ASSERT_EQ(host->sent().size(), 1u);
  EXPECT_EQ(host->sent()[0].data, frame->pixels()->data());
}

TEST_F(DeviceSourceTest, FrameTapSeesEveryFrameSentOnTheSource) {
  std::vector<const uint8_t*> tapped;
  // The tap receives each frame the device tries to send: the placeholder and then the writer's
  // buffer.
  device->setFrameTap([&](const vcam::FrameView& frame) { tapped.push_back(frame.data); });
  host->sourceStarts();
  queue->runUntilIdle();
  writerStarts();
  auto frame = host->queueFrame(0xFF0000FF, 5);
  queue->advance(kConsume);
  EXPECT_EQ(tapped, (std::vector<const uint8_t*>{placeholder->data(), frame->pixels()->data()}));
  // A send the stream refuses (no reader holds a free buffer) still reaches the tap.
  host->setSendFailure(VcamError::of(VcamErrorKind::queueFull));
  host->queueFrame(0xFF0000FF, 6);
  queue->advance(kConsume);
  EXPECT_EQ(tapped.size(), 3u);
}

TEST_F(DeviceSourceTest, LostConnectionStopsEverythingAndTellsTheProgram) {
  bool told = false;
  device->setConnectionLostHandler([&] { told = true; });
  host->sourceStarts();
  queue->runUntilIdle();
  writerStarts();
  // The handler runs, both timers stop, and the loss is the last line in the log.
  host->connectionDrops();
  queue->runUntilIdle();
  EXPECT_TRUE(told);
  EXPECT_FALSE(device->placeholderTimerRunning());
  EXPECT_FALSE(device->consumeTimerRunning());
  EXPECT_EQ(journal->messages().back(), "[EXT] PipeWire connection lost; the device is gone");
}

}  // namespace
}  // namespace vorlane::extension
