/*
 * Tests face tracking in the capture service through `CaptureHarness`. Each pushed frame consumes
 * the next scripted result from `faceResults`, and a fake clock controls time. The tests follow
 * readiness reports to the delegate and photos taken from the held ready frame, in JPEG or H.264.
 * They also cover the check rate, which depends on frame time, and the held frames being dropped
 * when checks are switched off or the camera changes.
 */
#include <gtest/gtest.h>

#include "platform/media/jpeg_codec.h"
#include "tests/capture/camera/capture_harness.h"

namespace vorlane {
namespace {

using testing::CaptureHarness;
using namespace std::chrono_literals;

// Frame times are given in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

std::shared_ptr<PixelBuffer> greyFrame(CaptureHarness& h, uint8_t grey, int width = 1280,
                                       int height = 720) {
  auto frame = h.frame(std::nullopt, width, height);
  // Every byte, alpha included, gets the same value, so any channel of a decoded pixel identifies
  // the frame.
  std::fill(frame->data(), frame->data() + frame->byteSize(), grey);
  return frame;
}

// The mean green level of a JPEG's middle pixel: tells which grey frame was photographed.
int middleGrey(const SharedBytes& jpeg) {
  auto decoded = decodeJpeg(jpeg->data(), jpeg->size());
  if (!decoded.ok()) {
    return -1;
  }
  const PixelBuffer& picture = *decoded.value();
  // Pixels are 4 bytes, and offset + 1 reads the green channel. −1 marks data that did not decode.
  return picture.row(picture.height() / 2)[picture.width() / 2 * 4 + 1];
}

struct FaceHarness : CaptureHarness {
  FaceHarness() {
    // Checks are switched on and the queued work is run, so the first pushed frame is already
    // checked.
    startRunning();
    service->setChecksFacing(true);
    run();
  }
  // One frame 100 ms after the previous one (so every frame is checked).
  void check(const FaceReadiness& result, uint8_t grey = 128) {
    // A 100 ms step is longer than the 90 ms minimum between checks. The result is queued before
    // the push so that this frame's check consumes it.
    clock().advance(100ms);
    faceResults.push_back(result);
    ASSERT_TRUE(push(greyFrame(*this, grey)));
  }
  void photo() {
    service->captureFacePhoto();
    run();
  }
};

TEST(FaceTrackingTest, ReadinessTurnsOnAtOnceAndLapsesHalfASecondAfterThePhotoFrame) {
  FaceHarness h;
  // Frame A is checked at t = 100 ms, and readiness is reported true at once.
  h.check(CaptureHarness::ready(), 40);  // t = 100 ms: frame A
  EXPECT_EQ(h.delegate->readiness, std::vector<bool>{true});
  h.check(CaptureHarness::ready(), 200);  // t = 200 ms: frame B
  h.check(CaptureHarness::notReady());    // t = 300 ms: the photo moves back to A
  EXPECT_EQ(h.delegate->readiness, std::vector<bool>{true}) << "one failing check does not flicker";

  h.photo();
  ASSERT_EQ(h.delegate->references.size(), 1u);
  EXPECT_EQ(h.delegate->references[0].kind, FaceReference::Kind::jpeg);
  EXPECT_NEAR(middleGrey(h.delegate->references[0].data), 40, 6) << "frame A is photographed";

  // From here on readiness depends on the age of frame A's check, not on the failing checks.
  h.check(CaptureHarness::notReady());  // t = 400 ms: A is 300 ms old
  h.check(CaptureHarness::notReady());  // t = 500 ms: 400 ms
  EXPECT_EQ(h.delegate->readiness, std::vector<bool>{true});
  // At t = 600 ms frame A is 500 ms old, so readiness lapses, false is reported once and the held
  // frame is released.
  h.check(CaptureHarness::notReady());  // t = 600 ms: 500 ms, gone
  EXPECT_EQ(h.delegate->readiness, (std::vector<bool>{true, false}));
  EXPECT_FALSE(h.snapshot().holdsReadyFrame);
}

TEST(FaceTrackingTest, APhotoNeedsAFreshReadyFrame) {
  FaceHarness h;
  h.check(CaptureHarness::ready(1.04, -2.25, 3.0));
  // 499 ms after the ready check is still inside the 0.5 s window.
  h.clock().advance(499ms);
  h.photo();
  ASSERT_EQ(h.delegate->references.size(), 1u) << "0.499 s after the check";
  auto entries = h.logs->entries();
  auto taken = std::find_if(entries.begin(), entries.end(),
                            [](const LogEntry& e) { return e.message == "face photo taken"; });
  ASSERT_NE(taken, entries.end());
  // Angles are logged to one decimal place, so 1.04 shows as "1.0" and −2.25 as "-2.2".
  EXPECT_EQ(taken->metadata, (LogMetadata{{"yaw", "1.0"},
                                          {"pitch", "-2.2"},
                                          {"roll", "3.0"},
                                          {"camera_box", "0.40,0.20 0.20x0.30"},
                                          {"lip_gap", "0.010"},
                                          {"format", "jpeg"}}));
  EXPECT_TRUE(h.snapshot().holdsReadyFrame) << "the ready frame stays held";

  // Now 600 ms have passed, so the photo is refused, logged, and readiness false is reported.
  h.clock().advance(101ms);  // 0.6 s after the check
  h.photo();
  EXPECT_EQ(h.delegate->references.size(), 1u);
  EXPECT_EQ(h.logs->count("no face ready for the photo"), 1u);
  EXPECT_EQ(h.delegate->readiness, (std::vector<bool>{true, false}));
  EXPECT_FALSE(h.snapshot().faceReady);

  // Asked again with nothing held: readiness false is reported again.
  h.photo();
  EXPECT_EQ(h.delegate->readiness, (std::vector<bool>{true, false, false}));
}

TEST(FaceTrackingTest, ThePhotoHasTheOutputSize) {
  FaceHarness h;
  // With no fourth argument the photo is a JPEG. The next test passes 2500 there and gets H.264.
  h.service->applyOutputSettings(640, 360, 80, std::nullopt);
  h.run();
  h.check(CaptureHarness::ready());
  h.photo();
  ASSERT_EQ(h.delegate->references.size(), 1u);
  const auto& jpeg = *h.delegate->references[0].data;
  auto info = readJpegInfo(jpeg.data(), jpeg.size());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value(), (JpegInfo{640, 360}));
  // The check itself sees the camera's own frame and the output size.
  EXPECT_EQ(h.checkedSizes.back(), std::make_pair(640, 360));
}

TEST(FaceTrackingTest, AnH264PhotoIsOneKeyFrameFromItsOwnEncoder) {
  FaceHarness h;
  h.service->applyOutputSettings(1280, 720, 80, 2500);
  h.run();
  h.check(CaptureHarness::ready());  // also starts the shared encoder
  ASSERT_EQ(h.h264->created, 1);
  h.photo();
  ASSERT_EQ(h.delegate->references.size(), 1u);
  EXPECT_EQ(h.delegate->references[0].kind, FaceReference::Kind::h264);
  ASSERT_TRUE(h.delegate->references[0].data);
  EXPECT_EQ(h.delegate->references[0].data->at(0), 0x65) << "a key frame";
  // The photo comes from a second encoder created just for it, so the shared one keeps its state.
  EXPECT_EQ(h.h264->created, 2) << "a temporary encoder";
  EXPECT_EQ(h.h264->invalidated, 1) << "only the temporary encoder is invalidated";
  EXPECT_TRUE(h.snapshot().hasH264Encoder) << "the shared encoder is left alone";

  // Without an encoder the photo fails with a log and no report.
  h.h264->failCreation = true;
  h.photo();
  EXPECT_EQ(h.delegate->references.size(), 1u);
  EXPECT_EQ(h.logs->count("face photo could not be encoded"), 1u);
  // A photo that fails to encode leaves the readiness reports unchanged.
  EXPECT_EQ(h.delegate->readiness, std::vector<bool>{true});
}

TEST(FaceTrackingTest, ChecksRunAtMostEvery90MillisecondsOfFrameTime) {
  CaptureHarness h;
  h.startRunning();
  h.service->setChecksFacing(true);
  h.run();
  const uint64_t base = h.now();
  // Frames arrive every 30 ms. A frame is checked only when at least 90 ms have passed since the
  // last checked frame, which gives checks at 0, 90, 180 and 270 ms.
  for (int i = 0; i < 10; ++i) {  // frames every 30 ms: 0 … 270 ms
    ASSERT_TRUE(h.push(h.frame(base + i * 30 * kMs)));
  }
  EXPECT_EQ(h.faceChecks, 4) << "at 0, 90, 180 and 270 ms";
  // A frame time that steps back (another clock) is checked at once, and checking goes on.
  ASSERT_TRUE(h.push(h.frame(base - 5000 * kMs)));
  EXPECT_EQ(h.faceChecks, 5);
  ASSERT_TRUE(h.push(h.frame(base - 4900 * kMs)));
  EXPECT_EQ(h.faceChecks, 6);
  // Off: no checks.
  h.service->setChecksFacing(false);
  h.run();
  ASSERT_TRUE(h.push(h.frame(base + 1000 * kMs)));
  EXPECT_EQ(h.faceChecks, 6);
}

TEST(FaceTrackingTest, SwitchingTheCheckOnTwiceChangesNothingAndOffDropsTheFrames) {
  FaceHarness h;
  h.check(CaptureHarness::ready());
  h.check(CaptureHarness::ready());
  // Switching on while already on keeps the held frames and the readiness.
  h.service->setChecksFacing(true);
  h.run();
  auto s = h.snapshot();
  EXPECT_TRUE(s.faceReady);
  EXPECT_TRUE(s.holdsReadyFrame);
  EXPECT_TRUE(s.holdsFrameBeforeReady);

  // Switching off clears the readiness and both held frames without sending a report.
  h.service->setChecksFacing(false);
  h.run();
  s = h.snapshot();
  EXPECT_FALSE(s.faceReady);
  EXPECT_FALSE(s.holdsReadyFrame);
  EXPECT_FALSE(s.holdsFrameBeforeReady);
  EXPECT_EQ(h.delegate->readiness, std::vector<bool>{true}) << "no report when switched";
}

TEST(FaceTrackingTest, ReconfiguringTheCameraDropsTheHeldFrames) {
  CaptureHarness h(std::nullopt, 1280, 720, 80,
                   {testing::camera("cam-a", "A"), testing::camera("cam-b", "B")});
  h.startRunning();
  h.service->setChecksFacing(true);
  h.run();
  h.faceResults.push_back(CaptureHarness::ready());
  ASSERT_TRUE(h.push(h.frame()));
  ASSERT_TRUE(h.snapshot().holdsReadyFrame);
  // Selecting another camera drops the held ready frame. Readiness was last reported true, so the
  // next failing check reports false.
  h.service->selectCamera("cam-b");
  h.run();
  EXPECT_FALSE(h.snapshot().holdsReadyFrame);
  EXPECT_EQ(h.delegate->readiness, std::vector<bool>{true}) << "dropped without a report";
  // The next check reports.
  h.clock().advance(100ms);
  h.faceResults.push_back(CaptureHarness::notReady());
  ASSERT_TRUE(h.push(h.frame()));
  EXPECT_EQ(h.delegate->readiness, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vorlane
