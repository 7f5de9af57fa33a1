/*
 * Drives camera frames through a capture service built by CaptureHarness and checks what comes
 * out: throttling by presentation time, clamping of output size and JPEG quality, when a settings
 * change keeps or rebuilds the H.264 encoder and scaled buffer pool, aspect-filling crops, the
 * once-per-second statistics log, H.264 key frames and encoder failures, and preview observers.
 * Each test builds its own harness and calls startRunning where frames are needed. After each push
 * it reads the delegate's recordings, the fake encoder's log or a snapshot. Each push drains the
 * manual queue, so every check sees the frame fully handled.
 */
#include <gtest/gtest.h>

#include "platform/base/numbers.h"
#include "platform/media/jpeg_codec.h"
#include "tests/capture/camera/capture_harness.h"

namespace vorlane {
namespace {

using testing::CaptureHarness;
using namespace std::chrono_literals;

// Nanoseconds per millisecond; presentation times and h.now() are in nanoseconds, so millisecond
// offsets are multiplied by this.
constexpr uint64_t kMs = 1'000'000;

TEST(CameraFramePathTest, ThrottleKeepsAtMostOneFramePer25Milliseconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> offsetsMs;  // presentation times, relative to the first frame
    uint64_t emitted;
    uint64_t dropped;
  };
  // The expected counts mean a frame passes when it is 25 ms or more after the last passed frame,
  // or not later than it. In the step-back case 0 and 100 pass and 40 passes because it is earlier
  // than 100. Then 50 and 60 are only 10 and 20 ms after 40 and are dropped: 3 emitted, 2 dropped.
  const Case cases[] = {
      {"10 ms apart: one in three", {0, 10, 20, 30, 40, 50, 60, 70, 80}, 3, 6},
      {"30 ms apart: all", {0, 30, 60, 90, 120}, 5, 0},
      {"25 ms apart: all", {0, 25, 50}, 3, 0},
      {"a step back passes", {0, 100, 40, 50, 60}, 3, 2},
      {"the same time twice passes", {0, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    CaptureHarness h;
    h.startRunning();
    const uint64_t base = h.now();
    for (int64_t offset : c.offsetsMs) {
      // push is true for throttled frames too, because it only reports that the backend took the
      // frame; drops show up in the counters instead.
      ASSERT_TRUE(h.push(h.frame(base + offset * kMs))) << c.name;
    }
    const auto s = h.snapshot();
    EXPECT_EQ(s.emittedFrameCount, c.emitted) << c.name;
    EXPECT_EQ(s.droppedFrameCount, c.dropped) << c.name;
    // With no bit rate set the output is JPEG, so each emitted frame yields exactly one JPEG.
    EXPECT_EQ(h.delegate->jpegs.size(), c.emitted) << c.name;
  }
}

TEST(CameraFramePathTest, OutputSettingsAreClamped) {
  struct Case {
    int width, height, quality;
    int expectedWidth, expectedHeight;
    double expectedQuality;
  };
  // Sizes below 160 × 120 become 160 × 120, negative ones included. Quality is a percentage mapped
  // into 0.01–1.0, so 55 gives 0.55, 0 and -10 give 0.01, and 250 gives 1.0.
  const Case cases[] = {{100, 100, 0, 160, 120, 0.01},
                        {1280, 720, 250, 1280, 720, 1.0},
                        {640, 360, 55, 640, 360, 0.55},
                        {-5, 119, -10, 160, 120, 0.01}};
  for (const Case& c : cases) {
    CaptureHarness h;
    // The nullopt bit rate keeps JPEG output; run() lets the queued settings change take effect
    // before the snapshot is read.
    h.service->applyOutputSettings(c.width, c.height, c.quality, std::nullopt);
    h.run();
    const auto s = h.snapshot();
    EXPECT_EQ(s.outputWidth, c.expectedWidth);
    EXPECT_EQ(s.outputHeight, c.expectedHeight);
    EXPECT_DOUBLE_EQ(s.jpegQuality, c.expectedQuality);
  }
  // The quality is clamped at creation too.
  CaptureHarness high(std::nullopt, 1280, 720, 400);
  EXPECT_DOUBLE_EQ(high.snapshot().jpegQuality, 1.0);

  // A clamped size is what the frames come out as.
  CaptureHarness h;
  h.service->applyOutputSettings(100, 100, 80, std::nullopt);
  h.startRunning();
  ASSERT_TRUE(h.push(h.frame()));
  ASSERT_EQ(h.delegate->jpegs.size(), 1u);
  // Reads the encoded header so the JPEG itself is shown to be 160 × 120, not just the reported
  // settings.
  auto info = readJpegInfo(h.delegate->jpegs[0]->data(), h.delegate->jpegs[0]->size());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value(), (JpegInfo{160, 120}));
  EXPECT_EQ(h.delegate->jpegHeights[0], 120);
}

TEST(CameraFramePathTest, SettingsChangesKeepOrRebuildTheEncoderAndPool) {
  struct Case {
    const char* name;
    int width, height, quality;
    std::optional<int> kbps;
    bool keeps;
  };
  // Only a JPEG-quality change, or no change, keeps both the encoder and the pool. A new bit rate,
  // a switch to JPEG (nullopt bit rate) or any size change drops them.
  const Case cases[] = {
      {"only the JPEG quality", 1280, 720, 50, 2500, true},
      {"nothing", 1280, 720, 80, 2500, true},
      {"the bit rate", 1280, 720, 80, 4000, false},
      {"the format", 1280, 720, 80, std::nullopt, false},
      {"the width", 1278, 720, 80, 2500, false},
      {"the height", 1280, 718, 80, 2500, false},
  };
  for (const Case& c : cases) {
    CaptureHarness h;
    h.service->applyOutputSettings(1280, 720, 80, 2500);
    h.startRunning();
    // A 1080p camera frame needs scaling, so both the pool and the encoder exist afterwards.
    ASSERT_TRUE(h.push(h.frame(std::nullopt, 1920, 1080)));
    ASSERT_TRUE(h.snapshot().hasH264Encoder);
    ASSERT_TRUE(h.snapshot().hasScaledBufferPool);

    h.service->applyOutputSettings(c.width, c.height, c.quality, c.kbps);
    h.run();
    auto s = h.snapshot();
    EXPECT_EQ(s.hasH264Encoder, c.keeps) << c.name;
    EXPECT_EQ(s.hasScaledBufferPool, c.keeps) << c.name;
    // A dropped encoder is invalidated exactly once.
    EXPECT_EQ(h.h264->invalidated, c.keeps ? 0 : 1) << c.name;

    // Whatever was dropped comes back with the next frame.
    h.clock().advance(40ms);
    ASSERT_TRUE(h.push(h.frame(std::nullopt, 1920, 1080)));
    s = h.snapshot();
    // The next frame rebuilds what it needs. It always rebuilds the pool, because the 1080p frame
    // still needs scaling. It rebuilds the encoder only while a bit rate is set, so the JPEG case
    // stays at one.
    EXPECT_EQ(s.h264EncodersCreated, c.keeps || !c.kbps ? 1u : 2u) << c.name;
    EXPECT_EQ(s.scaledBufferPoolsCreated, c.keeps ? 1u : 2u) << c.name;
  }
}

// A 1920 × 1080 frame in three vertical bands: red left of x 420, green up to x 1500, blue after.
std::shared_ptr<PixelBuffer> bandedFrame(uint64_t presentationNs) {
  auto frame = PixelBuffer::create(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    uint8_t* row = frame->row(y);
    for (int x = 0; x < 1920; ++x) {
      const bool red = x < 420;
      const bool blue = x >= 1500;
      // Each pixel is four bytes: blue in byte 0, green in 1, red in 2 and opaque alpha in 3. So
      // red is (0, 0, 255) in the BGR arrays below.
      row[x * 4 + 0] = blue ? 255 : 0;
      row[x * 4 + 1] = (!red && !blue) ? 255 : 0;
      row[x * 4 + 2] = red ? 255 : 0;
      row[x * 4 + 3] = 255;
    }
  }
  frame->presentationNs = presentationNs;
  return frame;
}

TEST(CameraFramePathTest, FramesAreCroppedToFillTheOutput) {
  struct Case {
    int width, height;
    // BGR of the left-most and right-most output columns (middle row).
    std::array<int, 3> left;
    std::array<int, 3> right;
  };
  // 640 × 360 has the frame's 16:9 shape, so nothing is cut. A square output keeps all 1080 rows
  // and crops the width to 1080, (1920 − 1080) / 2 = 420 pixels per side. That removes exactly the
  // 420-pixel red band and the 1920 − 1500 = 420-pixel blue band, leaving only green.
  const Case cases[] = {
      {640, 360, {0, 0, 255}, {255, 0, 0}},  // the whole frame: red on the left, blue on the right
      {960, 960, {0, 255, 0}, {0, 255, 0}},  // the middle 1080 × 1080: 420 pixels cut on each side
  };
  for (const Case& c : cases) {
    CaptureHarness h;
    h.service->applyOutputSettings(c.width, c.height, 95, std::nullopt);
    h.startRunning();
    ASSERT_TRUE(h.push(bandedFrame(h.now())));
    ASSERT_EQ(h.delegate->jpegs.size(), 1u);
    auto decoded = decodeJpeg(h.delegate->jpegs[0]->data(), h.delegate->jpegs[0]->size());
    ASSERT_TRUE(decoded.ok());
    const PixelBuffer& out = *decoded.value();
    ASSERT_EQ(out.width(), c.width);
    ASSERT_EQ(out.height(), c.height);
    const uint8_t* row = out.row(c.height / 2);
    for (int ch = 0; ch < 3; ++ch) {
      // A tolerance of 40 per channel absorbs JPEG compression error.
      EXPECT_NEAR(row[ch], c.left[ch], 40) << c.width << " left channel " << ch;
      EXPECT_NEAR(row[(c.width - 1) * 4 + ch], c.right[ch], 40)
          << c.width << " right channel " << ch;
    }
  }
}

// Collects, in log order, the metadata of every "capture stats" entry and returns the one at
// index. A missing index yields an empty LogMetadata, so the comparison fails instead of reading
// out of range.
LogMetadata statsAt(testing::CaptureHarness& h, size_t index) {
  std::vector<LogMetadata> stats;
  for (const auto& entry : h.logs->entries()) {
    if (entry.message == "capture stats") {
      stats.push_back(entry.metadata);
    }
  }
  return index < stats.size() ? stats[index] : LogMetadata{};
}

TEST(CameraFramePathTest, StatisticsAreReportedOncePerSecond) {
  CaptureHarness h;
  h.startRunning();
  // The first tick (1 s after start) only marks the time.
  h.queue->advance(1s);
  EXPECT_EQ(h.logs->count("capture stats"), 0u);

  // A second without frames: no entry.
  h.queue->advance(1s);
  EXPECT_EQ(h.logs->count("capture stats"), 0u);

  // A second with ten frames, each 5 ms old on arrival, and one throttled frame.
  uint64_t lastAccepted = 0;
  // Ten frames 90 ms apart reach 900 ms into the second. Each is stamped 5 ms before now, so every
  // camera age is 5 ms.
  for (int i = 0; i < 10; ++i) {
    h.queue->advance(90ms);
    lastAccepted = h.now() - 5 * kMs;
    ASSERT_TRUE(h.push(h.frame(lastAccepted)));
  }
  // 1 ms after the last accepted frame is inside the 25 ms throttle window, so this becomes the
  // one dropped frame.
  ASSERT_TRUE(h.push(h.frame(lastAccepted + 1 * kMs)));
  // Nothing was emitted earlier, so this cumulative total is exactly this second's bytes; the
  // expected average is its integer quotient by the ten frames.
  const uint64_t bytes = h.snapshot().emittedJPEGBytes;
  // 900 + 100 ms completes the third second after start, firing the tick that logs.
  h.queue->advance(100ms);
  ASSERT_EQ(h.logs->count("capture stats"), 1u);
  // fps 10.0 follows from ten emitted frames in one second. Both age lists hold only 5 ms values,
  // so all three figures read 5.
  EXPECT_EQ(statsAt(h, 0), (LogMetadata{{"fps", "10.0"},
                                        {"dropped", "1"},
                                        {"avg_jpeg_bytes", formatUInt(bytes / 10)},
                                        {"format", "jpeg"},
                                        {"camera_ms", "5/5/5"},
                                        {"encoded_ms", "5/5/5"}}));

  // A second with only a throttled frame: fps 0.0, average 0, empty age lists print "-".
  h.queue->advance(500ms);
  // 10 ms after the last accepted frame, so it is throttled and no frame is emitted this second.
  ASSERT_TRUE(h.push(h.frame(lastAccepted + 10 * kMs)));
  h.queue->advance(500ms);
  ASSERT_EQ(h.logs->count("capture stats"), 2u);
  EXPECT_EQ(statsAt(h, 1), (LogMetadata{{"fps", "0.0"},
                                        {"dropped", "1"},
                                        {"avg_jpeg_bytes", "0"},
                                        {"format", "jpeg"},
                                        {"camera_ms", "-"},
                                        {"encoded_ms", "-"}}));

  // H.264 output: the average is the access-unit size.
  h.service->applyOutputSettings(1280, 720, 80, 2500);
  h.run();
  for (int i = 0; i < 4; ++i) {
    h.queue->advance(100ms);
    ASSERT_TRUE(h.push(h.frame()));
  }
  // 4 × 100 ms + 600 ms completes the next second. The frames are 100 ms apart, so none is
  // throttled and fps is 4.0.
  h.queue->advance(600ms);
  ASSERT_EQ(h.logs->count("capture stats"), 3u);
  EXPECT_EQ(statsAt(h, 2).at("format"), "h264");
  EXPECT_EQ(statsAt(h, 2).at("avg_jpeg_bytes"), "1000");
  EXPECT_EQ(statsAt(h, 2).at("fps"), "4.0");
}

TEST(CameraFramePathTest, H264FramesGoToTheEncoderAndKeyFramesOnRequest) {
  CaptureHarness h;
  h.service->applyOutputSettings(640, 360, 80, 1500);
  h.startRunning();
  for (int i = 0; i < 3; ++i) {
    h.clock().advance(40ms);
    ASSERT_TRUE(h.push(h.frame()));
  }
  // The request is queued; run() applies it before the fourth frame, so that frame comes out as a
  // key frame.
  h.service->requestKeyFrame();
  h.run();
  h.clock().advance(40ms);
  ASSERT_TRUE(h.push(h.frame()));

  ASSERT_EQ(h.delegate->h264.size(), 4u);
  std::vector<bool> keys;
  for (const auto& unit : h.delegate->h264) {
    keys.push_back(unit.isKeyFrame);
  }
  // The first unit is a key frame because a new encoder starts wanting one; the last follows the
  // request.
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(h.h264->created, 1);
  EXPECT_EQ(h.h264->bitrates, std::vector<int>{1500});
  // The 1280 × 720 harness frame reaches the encoder at the 640 × 360 output size.
  EXPECT_EQ(h.h264->encodedSizes.front(), std::make_pair(640, 360)) << "scaled to the output";
  EXPECT_TRUE(h.delegate->jpegs.empty());
  auto s = h.snapshot();
  EXPECT_EQ(s.emittedFrameCount, 4u);
  EXPECT_EQ(s.emittedJPEGBytes, 4000u) << "access-unit bytes count as emitted bytes";
  auto entries = h.logs->entries();
  auto started = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.message == "H.264 encoder started";
  });
  ASSERT_NE(started, entries.end());
  EXPECT_EQ(started->metadata,
            (LogMetadata{{"width", "640"}, {"height", "360"}, {"kbps", "1500"}}));
}

TEST(CameraFramePathTest, AFailedEncodeDropsTheEncoderAndAFailedCreationDropsTheFrame) {
  CaptureHarness h;
  h.service->applyOutputSettings(1280, 720, 80, 2500);
  h.startRunning();
  ASSERT_TRUE(h.push(h.frame()));
  // The one-shot failure makes the second encode return false. The service then invalidates and
  // drops the encoder, and that frame counts as dropped.
  h.h264->failNextEncode = true;
  h.clock().advance(40ms);
  ASSERT_TRUE(h.push(h.frame()));
  EXPECT_EQ(h.h264->invalidated, 1);
  EXPECT_FALSE(h.snapshot().hasH264Encoder);

  // While creation fails the factory returns nullptr, so the frame is dropped and no encoder is
  // kept.
  h.h264->failCreation = true;
  h.clock().advance(40ms);
  ASSERT_TRUE(h.push(h.frame()));
  EXPECT_FALSE(h.snapshot().hasH264Encoder);

  h.h264->failCreation = false;
  h.clock().advance(40ms);
  ASSERT_TRUE(h.push(h.frame()));
  EXPECT_EQ(h.h264->created, 2);
  EXPECT_TRUE(h.delegate->h264.back().isKeyFrame) << "a new encoder starts with a key frame";
  const auto s = h.snapshot();
  EXPECT_EQ(s.emittedFrameCount, 2u);
  // Emitted are the first and last frames. Dropped are the frame whose encode failed and the one
  // whose encoder could not be created.
  EXPECT_EQ(s.droppedFrameCount, 2u);
}

TEST(CameraFramePathTest, PreviewObserversGetFramesAtTheirOwnRate) {
  CaptureHarness h;
  h.startRunning();
  std::vector<const PixelBuffer*> seen;
  // The observer's 66 ms interval is separate from the 25 ms output throttle, which lets every 33
  // ms frame through.
  const uint64_t token = h.service->addPreviewObserver(
      [&](std::shared_ptr<const PixelBuffer> frame) { seen.push_back(frame.get()); }, 66ms);
  std::vector<const PixelBuffer*> pushed;
  const uint64_t base = h.now();
  // The frame at 66 ms is exactly one interval after 0 and still qualifies. Pointers are compared,
  // so the observer must receive the pushed buffers themselves.
  for (int i = 0; i < 6; ++i) {
    auto frame = h.frame(base + i * 33 * kMs);
    pushed.push_back(frame.get());
    ASSERT_TRUE(h.push(frame));
  }
  // Frames at 0, 33, 66, 99, 132, 165 ms: the preview takes 0, 66 and 132.
  EXPECT_EQ(seen, (std::vector<const PixelBuffer*>{pushed[0], pushed[2], pushed[4]}));
  h.service->removePreviewObserver(token);
  // At 300 ms the frame would be due for the preview, 168 ms after 132. The unchanged count shows
  // that removal stopped delivery.
  ASSERT_TRUE(h.push(h.frame(base + 300 * kMs)));
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace vorlane
