/*
 * Checks the sending side of a proxy remote session. It covers how camera JPEGs, H264 access units
 * and face-landmark payloads become binary messages, when they are held back or dropped (not
 * streaming yet, a send in flight, the H264 in-flight cap, waiting for a key frame), when a
 * reference frame goes first, and where frame_mark texts are inserted. It also checks the counters
 * and timings kept per send. The helpers build expected messages with the same framing calls the
 * session uses, addFrameHeader and makeH264FrameMessage, so tests compare whole messages byte for
 * byte. The fake transport keeps each send in flight until completeNextSend or completeAllSends,
 * so tests decide exactly when the slot frees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/capture/frames/frame_headers.h"
#include "app/capture/h264/h264_frame_message.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "tests/remote/proxy/proxy_session_fixture.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace rs = render_server;

// The tag byte makes each frame tell-apart-able in the recorded sends.
Bytes jpeg(uint8_t tag) {
  return {0xFF, 0xD8, tag, 0xFF, 0xD9};
}
// The default of 80 matches what the session writes until setFrameQuality changes it.
Bytes jpg1(uint8_t tag, uint8_t quality = 80) {
  return addFrameHeader(jpeg(tag), quality);
}
Bytes accessUnit(uint8_t tag) {
  return {0, 0, 0, 1, 0x65, tag};
}
// The expected wire form of accessUnit(tag).
Bytes h264Message(bool key, uint8_t tag) {
  return makeH264FrameMessage(key, accessUnit(tag));
}

// Copies the bytes out of the shared buffers so vectors of messages compare by value.
std::vector<Bytes> contents(const std::vector<SharedBytes>& messages) {
  std::vector<Bytes> result;
  for (const auto& message : messages)
    result.push_back(*message);
  return result;
}

class ProxyUploadTest : public ProxySessionTest {
 protected:
  // The session either sends the frame at once or keeps it as the newest waiting frame.
  void offer(uint8_t tag) { session->setLatestJPEG(shared(jpeg(tag))); }
  void sendH264(bool key, uint8_t tag) { session->sendH264(shared(accessUnit(tag)), key); }
  std::vector<Bytes> binaries() const { return contents(transport->binaries()); }
};

// While frame 1 is in flight, offers 2 and 3 are overwritten by 4, so only 4 follows. Once 4
// completes, nothing is left to send. sentByteCounts lists completed sends only, so frame 5, still
// in flight, is not in it.
TEST_F(ProxyUploadTest, JpegRoadSendsOnlyTheNewestFrameOnceTheSendInFlightCompletes) {
  makeSession();
  streamVideo7();
  offer(1);
  offer(2);
  offer(3);
  offer(4);
  EXPECT_THAT(binaries(), ElementsAre(jpg1(1)));
  ASSERT_TRUE(transport->completeNextSend());
  EXPECT_THAT(binaries(), ElementsAre(jpg1(1), jpg1(4)));
  ASSERT_TRUE(transport->completeNextSend());
  EXPECT_EQ(binaries().size(), 2u);  // the newest frame went already

  // The quality change runs on the queue, so the queue is drained before the next send can pick up
  // 55.
  session->setFrameQuality(55);
  queue->runUntilIdle();
  // The slot is free because frame 4 has completed, so this frame goes out directly.
  session->sendJPEG(shared(jpeg(5)));
  queue->runUntilIdle();
  EXPECT_EQ(binaries().back(), jpg1(5, 55));
  EXPECT_THAT(delegate->sentByteCounts, ElementsAre(jpg1(1).size(), jpg1(4).size()));
}

// init_ok alone does not start streaming. The frame offered meanwhile waits for select_video_ok,
// and then the newest offer (1) goes rather than the settings' frame 0.
TEST_F(ProxyUploadTest, JpegOfferedBeforeStreamingWaitsForTheVideo) {
  auto s = settings();
  s.latestCameraJPEG = shared(jpeg(0));
  makeSession(s);
  startAndOpen();
  transport->receiveText(rs::initOk("u", {rs::sampleVideo(7)}));
  offer(1);
  EXPECT_TRUE(binaries().empty());
  transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
  EXPECT_THAT(binaries(), ElementsAre(jpg1(1)));

  // A session created while the manager holds a frame sends that one.
  transport = std::make_shared<FakeModalTransport>();
  s.transport = transport;
  makeSession(s);
  streamVideo7();
  EXPECT_THAT(binaries(), ElementsAre(jpg1(0)));
}

// A reference is sent ahead of the first frame only when its kind matches the upload road. On the
// JPEG road it gets a JPG1 header at quality 80, and on the H264 road it is wrapped as a key
// frame. A reference of the other kind is not sent at all.
TEST_F(ProxyUploadTest, ReferenceGoesFirstOnlyOnItsOwnRoad) {
  const Bytes referenceJPEG = jpeg(0xAA);
  const Bytes referenceH264 = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0xAA};
  struct Case {
    std::string name;
    bool uploadsH264;
    FaceReference reference;
    std::vector<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"jpeg road, jpeg reference",
       false,
       FaceReference::jpeg(shared(referenceJPEG)),
       {addFrameHeader(referenceJPEG, 80), jpg1(1)}},
      {"jpeg road, h264 reference", false, FaceReference::h264(shared(referenceH264)), {jpg1(1)}},
      {"h264 road, h264 reference",
       true,
       FaceReference::h264(shared(referenceH264)),
       {makeH264FrameMessage(true, referenceH264), h264Message(true, 1)}},
      {"h264 road, jpeg reference",
       true,
       FaceReference::jpeg(shared(referenceJPEG)),
       {h264Message(true, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeModalTransport>();
    auto s = settings();
    s.uploadsH264 = c.uploadsH264;
    s.reference = c.reference;
    // The H264 road has no camera JPEG to start from, so the test sends access unit 1 itself after
    // streaming begins.
    s.latestCameraJPEG = c.uploadsH264 ? nullptr : shared(jpeg(1));
    makeSession(s);
    streamVideo7();
    // On the JPEG road the first frame waits behind the reference, so the reference must complete
    // before the frame goes.
    transport->completeAllSends();
    if (c.uploadsH264) {
      sendH264(true, 1);
    }
    transport->completeAllSends();
    EXPECT_EQ(binaries(), c.expected);

    // A second "select_video_ok" sends the reference once more, ahead of the next frame.
    transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
    if (c.uploadsH264) {
      sendH264(true, 2);
    } else {
      offer(2);
    }
    transport->completeAllSends();
    const auto all = binaries();
    // Cases with two expected messages are the ones whose reference went. They expect the
    // reference again plus frame 2 (2 + 2 = 4), and the others expect only frame 2 (1 + 1 = 2).
    const bool referenceAgain = c.expected.size() == 2;
    ASSERT_EQ(all.size(), c.expected.size() + (referenceAgain ? 2 : 1));
    if (referenceAgain) {
      // The repeated reference sits right before the new frame, second from the end.
      EXPECT_EQ(all[all.size() - 2], c.expected.front());
    }
  }
}

// Walks one session through a scripted run and checks, after each step, whether a binary message
// went and how many key frame requests the delegate has seen. The steps assume a cap of six H264
// sends in flight. After any drop the session waits for a key frame and drops delta frames without
// asking again. A key frame dropped by the cap asks once more.
TEST_F(ProxyUploadTest, H264GateAndInFlightCap) {
  auto s = settings();
  s.uploadsH264 = true;
  makeSession(s);
  startAndOpen();
  transport->receiveText(rs::initOk("u", {rs::sampleVideo(7)}));
  // Dropped without a key frame request; only the video confirmation below asks for one.
  sendH264(true, 0);  // not streaming yet: dropped
  transport->receiveText(rs::selectVideoOk(rs::sampleVideo(7)));
  ASSERT_EQ(delegate->keyFrameRequests, 1);  // the video confirmation asks for one

  // key and delta offer an access unit, complete finishes the oldest send, and needKey is the
  // server's text asking for a key frame.
  enum class Act { key, delta, complete, needKey };
  struct Step {
    Act act;
    bool sent;
    int keyFrameRequests;
  };
  const std::vector<Step> steps = {
      {Act::delta, false, 1},     // waiting for a key frame
      {Act::key, true, 1},        // 1 in flight
      {Act::delta, true, 1},      // 2
      {Act::delta, true, 1},      // 3
      {Act::delta, true, 1},      // 4
      {Act::delta, true, 1},      // 5
      {Act::delta, true, 1},      // 6
      {Act::delta, false, 2},     // beyond the cap: dropped, one request
      {Act::delta, false, 2},     // waits for a key frame again
      {Act::complete, false, 2},  // 5 in flight
      {Act::delta, false, 2},     // still waiting
      {Act::key, true, 2},        // 6 in flight
      {Act::key, false, 3},       // a key frame beyond the cap is dropped too
      {Act::key, false, 4},       // awaited and beyond the cap: dropped, the flag set again
      {Act::complete, false, 4}, {Act::complete, false, 4},  // 4 in flight
      {Act::delta, false, 4},                                // still waiting for a key frame
      {Act::key, true, 4},       {Act::needKey, false, 5},   // the server lost its decoder state
      {Act::delta, false, 5},    {Act::key, true, 5},
  };
  // The tag advances for every access unit offered, sent or not, so the expected messages skip the
  // tags of dropped units.
  uint8_t tag = 1;
  std::vector<Bytes> expected;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t before = transport->binaries().size();
    switch (steps[i].act) {
      case Act::key:
      case Act::delta: {
        const bool key = steps[i].act == Act::key;
        sendH264(key, tag);
        if (steps[i].sent)
          expected.push_back(h264Message(key, tag));
        ++tag;
        break;
      }
      case Act::complete:
        ASSERT_TRUE(transport->completeNextSend());
        break;
      case Act::needKey:
        transport->receiveText(rs::needKey());
        break;
    }
    EXPECT_EQ(transport->binaries().size(), before + (steps[i].sent ? 1 : 0));
    EXPECT_EQ(delegate->keyFrameRequests, steps[i].keyFrameRequests);
  }
  EXPECT_EQ(binaries(), expected);
  // Whatever the sequence, the sends left in flight stay within the cap.
  EXPECT_LE(transport->pendingSends(), ProxyRemoteSession::kMaxH264SendsInFlight);
}

// With echoes on, a frame_mark text carrying the ordinal of the next binary message precedes
// binaries 30, 60 and 90. The reference counts as binary 1, so the marks fall on camera frames 29,
// 59 and 89. With echoes off, no marks are sent at all. Either way there are 1 + 95 = 96 binaries.
TEST_F(ProxyUploadTest, FrameMarksPrecedeMessages30_60_90CountingTheReference) {
  for (const bool echoes : {true, false}) {
    SCOPED_TRACE(echoes ? "server echoes" : "no echoes");
    transport = std::make_shared<FakeModalTransport>();
    auto s = settings();
    s.uploadsH264 = true;
    s.reference = FaceReference::h264(shared(accessUnit(0xEE)));
    makeSession(s);
    streamVideo7(std::nullopt, echoes);
    // Streaming sends the reference first; completing it frees the way for the camera frames.
    transport->completeAllSends();  // the reference: binary message 1
    for (int i = 0; i < 95; ++i) {
      sendH264(true, static_cast<uint8_t>(i));
      transport->completeAllSends();
    }
    std::vector<uint64_t> markIDs;
    uint64_t binaryOrdinal = 0;
    const auto sent = sentSinceStreaming();
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].binary) {
        ++binaryOrdinal;
        continue;
      }
      // binaryOrdinal counts the binaries seen so far, so the mark belongs to the one after it.
      markIDs.push_back(binaryOrdinal + 1);
      EXPECT_EQ(sent[i].text,
                R"({"type":"frame_mark","id":)" + formatUInt(binaryOrdinal + 1) + "}");
      ASSERT_LT(i + 1, sent.size());
      EXPECT_TRUE(sent[i + 1].binary) << "a mark goes right ahead of its binary message";
    }
    EXPECT_EQ(binaryOrdinal, 96u);
    if (echoes) {
      EXPECT_THAT(markIDs, ElementsAre(30, 60, 90));
    } else {
      EXPECT_TRUE(markIDs.empty());
    }
  }
}

// Frame 1 completes 12 ms after it was sent. Frame 2 goes at once, and frame 3 waits. Frame 2 then
// fails after 3 ms. The failure frees the slot but adds nothing to the completion time, so total
// and max stay at 12 ms, and sentByteCounts gets no entry for it.
TEST_F(ProxyUploadTest, SendCompletionBookkeeping) {
  makeSession();
  streamVideo7();
  offer(1);
  queue->fakeClock().advance(12ms);
  transport->completeNextSend();
  offer(2);
  queue->fakeClock().advance(3ms);
  offer(3);  // waits behind the send in flight
  transport->completeNextSend(
      ModalTransportError::transport(ModalWebSocketTransportErrorCode::notConnected));
  // A failed send still frees the slot: the waiting frame goes.
  EXPECT_EQ(binaries().back(), jpg1(3));
  const auto counters = session->counters();
  EXPECT_EQ(counters.sentFrameCount, 3u);
  EXPECT_EQ(counters.completedSendCount, 1u);
  EXPECT_EQ(counters.failedSendCount, 1u);
  EXPECT_EQ(counters.inFlightSendCount, 1u);
  EXPECT_DOUBLE_EQ(counters.sendCompletionTotalMs, 12.0);
  EXPECT_DOUBLE_EQ(counters.sendCompletionMaxMs, 12.0);
  EXPECT_THAT(delegate->sentByteCounts, ElementsAre(jpg1(1).size()));

  // Without a connection a frame is counted but nothing goes out and no completion comes.
  transport->completeNextSend();
  transport->close(1001);
  offer(4);
  EXPECT_EQ(session->counters().sentFrameCount, 4u);
  EXPECT_EQ(session->counters().inFlightSendCount, 1u);
  EXPECT_EQ(binaries().size(), 3u);
}

// A landmarker that takes `cost` of the shared fake clock and answers from a script.
class FakeLandmarker final : public ProxyFaceLandmarker {
 public:
  // Holds a reference to the fixture's clock, which must outlive the landmarker.
  explicit FakeLandmarker(FakeClock& clock) : clock_(clock) {}
  // Records each input and advances the shared clock by `cost`, so the session measures exactly
  // that long. It then returns the next scripted answer, where nullopt stands for a failed
  // extraction. With no answers left, it returns a payload tagged with the number of calls so far,
  // including failed ones.
  std::optional<Bytes> landmarkPayload(std::span<const uint8_t> jpeg) override {
    inputs.emplace_back(jpeg.begin(), jpeg.end());
    clock_.advance(cost);
    if (!answers.empty()) {
      auto answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    }
    return payload(static_cast<uint8_t>(inputs.size()));
  }
  // A 281-byte buffer with the MPB1 tag up front and the tag byte at index 5; the rest are zeros.
  static Bytes payload(uint8_t tag) {
    Bytes bytes(281, 0);
    bytes[0] = 'M';
    bytes[1] = 'P';
    bytes[2] = 'B';
    bytes[3] = '1';
    bytes[4] = 1;
    bytes[5] = tag;
    return bytes;
  }

  // The default 8 ms is what the first measured time shows.
  Duration cost = 8ms;
  std::vector<std::optional<Bytes>> answers;
  std::vector<Bytes> inputs;

 private:
  FakeClock& clock_;
};

class ProxyLandmarkTest : public ProxyUploadTest {
 protected:
  // The loader counts its calls and returns nullptr when `available` is false, so tests can tell
  // whether loading was tried at all.
  void makeLandmarkSession(bool enabled = true) {
    auto s = settings();
    s.clientMediaPipeEnabled = enabled;
    s.loadLandmarker = [this] {
      ++loads;
      return available ? landmarker : nullptr;
    };
    makeSession(s);
  }

  // Built on the queue's fake clock so the landmarker's cost shows up in the session's timings.
  std::shared_ptr<FakeLandmarker> landmarker = std::make_shared<FakeLandmarker>(queue->fakeClock());
  bool available = true;
  int loads = 0;
};

// The first measurement is taken as it is (8 ms). Later ones are smoothed as 0.1 × new + 0.9 ×
// old, so 0.1 × 18 + 0.9 × 8 = 9.0 ms.
TEST_F(ProxyLandmarkTest, FacePayloadsReplaceTheJpegAndTheirTimeIsSmoothed) {
  makeLandmarkSession();
  streamVideo7(/*clientMediaPipe=*/true);
  EXPECT_EQ(loads, 1);
  offer(1);
  EXPECT_TRUE(binaries().empty()) << "extraction runs on the landmark queue";
  runQueues();
  EXPECT_THAT(binaries(), ElementsAre(FakeLandmarker::payload(1)));
  EXPECT_EQ(landmarker->inputs.back(), jpeg(1));
  EXPECT_EQ(session->frameTimings().clientMediaPipeMs, 8.0);

  transport->completeNextSend();
  landmarker->cost = 18ms;
  offer(2);
  runQueues();
  EXPECT_EQ(binaries().back(), FakeLandmarker::payload(2));
  EXPECT_DOUBLE_EQ(*session->frameTimings().clientMediaPipeMs, 0.1 * 18 + 0.9 * 8);

  // Switched off: the time goes at once, the next frame is a JPEG again.
  session->setClientMediaPipeEnabled(false);
  // The switch-off runs on the queue, so the queue is drained before the time is checked.
  queue->runUntilIdle();
  EXPECT_EQ(session->frameTimings().clientMediaPipeMs, std::nullopt);
  transport->completeNextSend();
  offer(3);
  runQueues();
  EXPECT_EQ(binaries().back(), jpg1(3));
}

// A failed extraction sends the JPEG and clears the time. The next payload carries tag 2 because
// the failed call counted as call 1. A client_mediapipe_off from the server sends the frame being
// measured as a JPEG, and every later frame as well.
TEST_F(ProxyLandmarkTest, JpegGoesWhenExtractionFailsOrTheServerTurnsFaceDataOff) {
  makeLandmarkSession();
  streamVideo7(true);
  landmarker->answers = {std::nullopt};
  offer(1);
  runQueues();
  EXPECT_EQ(binaries().back(), jpg1(1));
  EXPECT_EQ(session->frameTimings().clientMediaPipeMs, std::nullopt);

  transport->completeNextSend();
  offer(2);
  runQueues();
  EXPECT_EQ(binaries().back(), FakeLandmarker::payload(2));
  transport->completeNextSend();
  offer(3);
  // "client_mediapipe_off" while the frame is being measured: it goes up as a JPEG.
  queue->runUntilIdle();
  transport->receiveText(rs::clientMediaPipeOff());
  // The extraction already started finishes here, but its payload is not sent.
  runQueues();
  EXPECT_EQ(binaries().back(), jpg1(3));
  EXPECT_EQ(session->frameTimings().clientMediaPipeMs, std::nullopt);
  EXPECT_EQ(logs->count("client mediapipe off: the proxy keeps dropping MPB1, sending JPEG for "
                        "the rest of this connection"),
            1u);
  transport->completeNextSend();
  offer(4);
  runQueues();
  EXPECT_EQ(binaries().back(), jpg1(4));
  // Frames 1 to 3 were measured; frame 4 was never handed to the landmarker.
  EXPECT_EQ(landmarker->inputs.size(), 3u);
}

// selectVideo(9) leaves streaming while frame 1 is being measured. The payload that comes back is
// dropped and not counted in flight. On resume frame 1 is measured again, which is why the payload
// carries tag 2.
TEST_F(ProxyLandmarkTest, AResultComingBackAfterStreamingStoppedSendsNothing) {
  makeLandmarkSession();
  streamVideo7(true);
  offer(1);
  queue->runUntilIdle();
  session->selectVideo(9);
  queue->runUntilIdle();
  runQueues();
  EXPECT_TRUE(binaries().empty());
  EXPECT_EQ(session->counters().inFlightSendCount, 0u);
  // Once streaming resumes, the newest camera JPEG goes (measured again).
  transport->receiveText(rs::selectVideoOk(rs::sampleVideo(9)));
  runQueues();
  EXPECT_THAT(binaries(), ElementsAre(FakeLandmarker::payload(2)));
  EXPECT_EQ(landmarker->inputs, (std::vector<Bytes>{jpeg(1), jpeg(1)}));
}

// The loader is called only when configuration and server both allow face data. A missing library
// costs one load attempt, and in every case the JPEG goes.
TEST_F(ProxyLandmarkTest, NoPayloadsWithoutLibraryServerConsentOrConfiguration) {
  struct Case {
    std::string name;
    bool available;
    std::optional<bool> serverAccepts;
    bool enabled;
    int loads;
  };
  const std::vector<Case> cases = {
      {"library missing", false, true, true, 1},
      {"server does not accept face data", true, std::nullopt, true, 0},
      {"configuration off", true, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeModalTransport>();
    available = c.available;
    loads = 0;
    makeLandmarkSession(c.enabled);
    streamVideo7(c.serverAccepts);
    offer(1);
    runQueues();
    EXPECT_THAT(binaries(), ElementsAre(jpg1(1)));
    EXPECT_EQ(loads, c.loads);
  }
}

// At streaming the JPEG reference goes through the landmarker first. The camera frame is measured
// only after the reference's send completes, giving two binaries in all.
TEST_F(ProxyLandmarkTest, AJpegReferenceIsMeasuredLikeACameraFrame) {
  auto s = settings();
  s.clientMediaPipeEnabled = true;
  s.loadLandmarker = [this] { return landmarker; };
  s.reference = FaceReference::jpeg(shared(jpeg(0xAA)));
  s.latestCameraJPEG = shared(jpeg(1));
  makeSession(s);
  streamVideo7(true);
  EXPECT_EQ(landmarker->inputs, (std::vector<Bytes>{jpeg(0xAA)}));
  transport->completeNextSend();
  runQueues();
  EXPECT_EQ(landmarker->inputs, (std::vector<Bytes>{jpeg(0xAA), jpeg(1)}));
  EXPECT_EQ(binaries().size(), 2u);
}

}  // namespace
}  // namespace vorlane::testing
