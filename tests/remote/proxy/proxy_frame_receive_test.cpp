/*
 * Checks how a proxy remote session handles what the server sends back: which binary messages
 * reach the delegate as JPEG bytes, how frame-echo texts become round-trip and server timings, how
 * guard blocks on H264 frames are logged and counted, and how decoded H264 frames are delivered.
 * Each test builds the session through the fixture, brings it to streaming with startAndOpen or
 * streamVideo7, then drives the fake transport, fake clock and queues before checking the
 * delegate's records, counters and logs. Order matters: an echo only counts if its mark was sent
 * first, and decoded frames appear only after runQueues.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/capture/frames/frame_headers.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "tests/remote/proxy/h264_test_frames.h"
#include "tests/remote/proxy/proxy_session_fixture.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace rs = render_server;

const Bytes kJPEG = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
// A slice that is not a key frame: parsed, counted and then dropped by the decoder.
const Bytes kDeltaAccessUnit = {0, 0, 0, 1, 0x41, 0x9A, 0x02};

class ProxyReceiveTest : public ProxySessionTest {
 protected:
  // Sends `count` camera JPEGs, each acknowledged, `spacing` apart.
  void sendFrames(int count, Duration spacing = 1ms) {
    for (int i = 0; i < count; ++i) {
      session->setLatestJPEG(shared(kJPEG));
      transport->completeNextSend();
      queue->fakeClock().advance(spacing);
    }
  }
  // Stands in for "the next received frame", which is the moment a pending echo is applied.
  void receiveJPEG() { transport->receiveData(rs::jpegFrame(kJPEG)); }
};

// A JPG1 header is stripped only when at least one byte follows it. A message of exactly header
// length, or one that parses neither as JPG1 nor as an H264 message, is delivered unchanged. An
// empty message delivers nothing and is not counted.
TEST_F(ProxyReceiveTest, JpegFramesLoseOnlyAFullFrameHeader) {
  struct Case {
    std::string name;
    Bytes message;
    std::optional<Bytes> delivered;
  };
  // Five bytes: the four tag letters and one more byte, the full header length the session strips.
  const Bytes headerOnly = {'J', 'P', 'G', '1', 80};
  const std::vector<Case> cases = {
      {"JPG1 frame", rs::jpegFrame(kJPEG, 70), kJPEG},
      {"bare JPEG", kJPEG, kJPEG},
      {"exactly the header", headerOnly, headerOnly},
      {"one byte behind the header", {'J', 'P', 'G', '1', 80, 0xFF}, Bytes{0xFF}},
      {"not an H264 message either", rs::garbageFrame(), rs::garbageFrame()},
      {"H264 cut short", {'H', '2', '6', '4', 0x01}, Bytes{'H', '2', '6', '4', 0x01}},
      {"empty", {}, std::nullopt},
  };
  makeSession();
  startAndOpen();
  // Bumped only for cases that deliver, so the empty case must leave receivedFrameCount where it
  // was.
  uint64_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so each case checks only its own delivery.
    delegate->jpegs.clear();
    transport->receiveData(c.message);
    if (c.delivered) {
      ++received;
      ASSERT_EQ(delegate->jpegs.size(), 1u);
      EXPECT_EQ(*delegate->jpegs[0], *c.delivered);
    } else {
      EXPECT_TRUE(delegate->jpegs.empty());
    }
    // Checked after every case, so a miscount shows up at the case that caused it.
    EXPECT_EQ(session->counters().receivedFrameCount, received);
  }
}

TEST_F(ProxyReceiveTest, AnEchoIsAppliedByTheNextReceivedFrame) {
  makeSession();
  streamVideo7(std::nullopt, /*frameEcho=*/true);
  // Marks 30, 60 and 90 go out 10 ms apart per frame.
  const MonotonicTime start = queue->clock().now();
  sendFrames(90, 10ms);
  // The first frame goes out at `start` and each one is followed by a 10 ms advance, so message 60
  // went out at start + 590 ms. At the check, now is start + 900 ms + 5 ms, so the expected round
  // trip is 315 ms.
  const MonotonicTime mark60 = start + 59 * 10ms;

  // The second argument is what comes back as serverMs, as the check further down shows.
  transport->receiveText(rs::frameEcho(60, 7.5));
  EXPECT_EQ(session->frameTimings(), ProxyFrameTimings{}) << "the echo alone changes nothing";
  queue->fakeClock().advance(5ms);
  receiveJPEG();
  const auto timings = session->frameTimings();
  ASSERT_TRUE(timings.roundTripMs);
  const double expected =
      std::chrono::duration<double, std::milli>(queue->clock().now() - mark60).count();
  EXPECT_DOUBLE_EQ(*timings.roundTripMs, expected);
  EXPECT_EQ(timings.serverMs, 7.5);

  // Mark 30 went with the echo of 60; only 90 is left.
  transport->receiveText(rs::frameEcho(30, 1.0));
  receiveJPEG();
  // Both figures, round trip included, are still those taken from echo 60.
  EXPECT_EQ(session->frameTimings(), timings);
  transport->receiveText(rs::frameEcho(90, 2.0));
  receiveJPEG();
  EXPECT_EQ(session->frameTimings().serverMs, 2.0);
  // An echo for a mark that was never sent is discarded on the next frame.
  const auto after90 = session->frameTimings();
  transport->receiveText(rs::frameEcho(12345, 9.0));
  receiveJPEG();
  // A second frame shows the unknown echo is not held for a later frame either.
  receiveJPEG();
  EXPECT_EQ(session->frameTimings(), after90);
}

// Frames go 1 ms apart, so message 300 carries a mark. Its echo sets the figures, and they survive
// as long as the last echoed mark is newer than 240 messages back. At message 540 the cutoff is
// 540 − 240 = 300, so mark 300 no longer qualifies and both figures go back to nullopt.
TEST_F(ProxyReceiveTest, TimingsLapseWhenNoEchoCameBackWithin240Messages) {
  makeSession();
  streamVideo7(std::nullopt, true);
  sendFrames(300);
  transport->receiveText(rs::frameEcho(300, 4.0));
  receiveJPEG();
  ASSERT_EQ(session->frameTimings().serverMs, 4.0);
  sendFrames(239);  // up to message 539: marks 330 … 510 keep the figures
  EXPECT_EQ(session->frameTimings().serverMs, 4.0);
  EXPECT_TRUE(session->frameTimings().roundTripMs);
  sendFrames(1);  // mark 540: cutoff 300
  EXPECT_EQ(session->frameTimings().serverMs, std::nullopt);
  EXPECT_EQ(session->frameTimings().roundTripMs, std::nullopt);
}

// The first hold is logged with its reasons and trust. A second hold with other reasons is not
// logged, because only a change of hold state is logged. The first release is logged, and the
// second release is not.
TEST_F(ProxyReceiveTest, GuardChangesAreLoggedOnceEach) {
  makeSession();
  streamVideo7();
  const std::vector<std::string> guards = {
      R"({"hold":true,"trust":{"upper":0.5,"lower":0.875},"why":["eyes","mouth"]})",
      R"({"hold":true,"why":["eyes"]})",
      R"({"hold":false,"why":[]})",
      R"({"hold":false})",
  };
  for (const auto& guard : guards) {
    transport->receiveData(rs::h264Frame(false, kDeltaAccessUnit, guard));
  }
  transport->receiveData(rs::h264Frame(false, kDeltaAccessUnit));  // no guard block: not counted
  const auto holds = logsNamed("guard holds");
  const auto released = logsNamed("guard released");
  ASSERT_EQ(holds.size(), 1u);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(holds[0].level, LogLevel::info);
  // Reasons are joined with ", ". Trust is written as upper/lower with two decimals, so 0.5
  // becomes "0.50" and 0.875 becomes "0.88".
  EXPECT_EQ(holds[0].metadata, (LogMetadata{{"why", "eyes, mouth"}, {"trust", "0.50/0.88"}}));
  // An empty reason list is written as "-".
  EXPECT_EQ(released[0].metadata, (LogMetadata{{"why", "-"}}));
  // All five count as received, even though the decoder drops every one of them.
  EXPECT_EQ(session->counters().receivedFrameCount, 5u);

  // The statistics window counts the four frames with a guard block, two of them holding.
  queue->advance(ProxyRemoteSession::kStatsInterval);
  const auto stats = logsNamed("stream stats");
  ASSERT_EQ(stats.size(), 1u);
  // The frame without a guard block is left out of the denominator: 2 holds out of 4 guarded
  // frames.
  EXPECT_EQ(stats[0].metadata.at("guard_hold_per_5s"), "2/4");
}

// With no earlier hold, a release is not a change, so neither log appears.
TEST_F(ProxyReceiveTest, AFirstReleasedGuardLogsNothing) {
  makeSession();
  streamVideo7();
  transport->receiveData(rs::h264Frame(false, kDeltaAccessUnit, R"({"hold":false,"why":["x"]})"));
  EXPECT_TRUE(logsNamed("guard released").empty());
  EXPECT_TRUE(logsNamed("guard holds").empty());
}

TEST_F(ProxyReceiveTest, DecodedFramesCarryArrivalAndGuardAndStopEndsDelivery) {
  auto s = settings();
  makeSession(s);
  streamVideo7();
  // Four encoded 160×120 frames. The test relies on the first being a key frame.
  const auto frames = encodeTestFrames(160, 120, 4);
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_TRUE(frames[0].isKeyFrame);

  // Frames that are not key frames before the first key frame are dropped by the decoder.
  transport->receiveData(rs::h264Frame(false, *frames[1].accessUnit));
  runQueues();
  EXPECT_TRUE(delegate->decoded.empty());

  const std::string guard = R"({"hold":true,"trust":{"upper":0.9,"lower":0.4},"why":["mouth"]})";
  // Frames 0 to 2 go in order and only frame 1 carries the guard. The queues are drained after
  // each frame, so decoding finishes before the next one arrives.
  for (int i = 0; i < 3; ++i) {
    transport->receiveData(
        rs::h264Frame(frames[i].isKeyFrame, *frames[i].accessUnit,
                      i == 1 ? std::optional<std::string>(guard) : std::nullopt));
    runQueues();
  }
  ASSERT_EQ(delegate->decoded.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& decoded = delegate->decoded[i];
    EXPECT_EQ(decoded.frame->width(), 160);
    EXPECT_EQ(decoded.frame->height(), 120);
    // byteCount is the size of the access unit alone, not of the whole message that carried it.
    EXPECT_EQ(decoded.byteCount, frames[i].accessUnit->size());
    EXPECT_TRUE(decoded.frame->arrivalNs.has_value());
  }
  EXPECT_EQ(delegate->decoded[0].frame->guardState, nullptr);
  ASSERT_NE(delegate->decoded[1].frame->guardState, nullptr);
  EXPECT_TRUE(delegate->decoded[1].frame->guardState->hold);
  EXPECT_EQ(delegate->decoded[1].frame->guardState->why, std::vector<std::string>{"mouth"});
  // The frame dropped before the key frame is counted too: 1 + 3 = 4.
  EXPECT_EQ(session->counters().receivedFrameCount, 4u);

  // A frame whose decoding is under way when stop() runs is not delivered.
  transport->receiveData(rs::h264Frame(false, *frames[3].accessUnit));
  session->stop();
  // The decode finishes here, but its result is discarded because the session has stopped.
  runQueues();
  EXPECT_EQ(delegate->decoded.size(), 3u);
}

}  // namespace
}  // namespace vorlane::testing
