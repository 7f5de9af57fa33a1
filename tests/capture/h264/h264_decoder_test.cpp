/*
 * Tests the H.264 frame decoder by feeding it access units split from fixture streams or produced
 * by the app's own encoder. The decoder's owner queue and worker are manual executors run from the
 * test thread, so every step happens in a known order. Harness collects each delivered picture
 * with its byte count, and settle() alternates worker and owner until both are idle, so decode()
 * then settle() means everything that frame will deliver has arrived. The tests cover pixel
 * agreement with ffmpeg's BGRA output, key-frame gating, session restarts, discarding stale
 * results after a reset, guard-state stamping and the thinned failure log.
 */
#include "app/capture/h264/h264_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "app/capture/h264/h264_encoder.h"
#include "app/capture/h264/h264_sps.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/capture/h264/h264_test_support.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

using testing::ScopedLogCapture;

// ffmpeg is run from this fixed path to produce the reference pictures.
const std::string kFfmpeg = "/usr/bin/ffmpeg";

// The key-frame flag comes from the bytes: it is true only when some NAL unit in the access unit
// has the IDR slice type, so the flag always agrees with the content. The guard state is passed
// through and is absent by default.
H264Frame frameOf(const Bytes& accessUnit, std::optional<DemoGuardState> guard = std::nullopt) {
  const auto types = testing::nalTypes(accessUnit);
  const bool idr = std::find(types.begin(), types.end(), kH264NalIdrSlice) != types.end();
  return H264Frame{idr, accessUnit, std::move(guard)};
}

// Keeps the NAL units of the wanted types in stream order and writes each one behind
// annexBStartCode, whatever start code it had before. Two results can therefore be compared byte
// for byte as NAL contents. If no unit matches, the result is empty.
Bytes nalsOfTypes(const Bytes& accessUnit, std::initializer_list<int> wanted) {
  Bytes out;
  for (const auto& nal : splitAnnexB(accessUnit)) {
    if (std::find(wanted.begin(), wanted.end(), nal.type()) != wanted.end()) {
      out.insert(out.end(), annexBStartCode.begin(), annexBStartCode.end());
      out.insert(out.end(), nal.bytes.begin(), nal.bytes.end());
    }
  }
  return out;
}

// Keeps the codec library from printing its complaints about the broken streams a test feeds it.
class QuietCodecLog {
 public:
  // The previous level is saved so the destructor can restore it; nested instances unwind in
  // reverse order.
  QuietCodecLog() : previous_(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
  ~QuietCodecLog() { av_log_set_level(previous_); }

 private:
  int previous_;
};

// The decoder on a manual owner queue with a manual worker, both driven by the test thread.
struct Harness {
  // The worker is built on the queue's shared clock, so advancing the queue's fake clock moves the
  // time the worker sees too.
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> worker =
      std::make_shared<ManualExecutor>(queue->sharedClock(), "worker");
  std::vector<std::pair<std::shared_ptr<PixelBuffer>, size_t>> outputs;
  // decoder is declared last, so it is built after queue, worker and outputs, which its callback
  // uses, and destroyed before them. The callback's isCurrent check fails the test if a picture is
  // delivered anywhere but on the owner queue.
  std::shared_ptr<H264FrameDecoder> decoder = H264FrameDecoder::create(
      queue,
      [this](std::shared_ptr<PixelBuffer> picture, size_t byteCount) {
        EXPECT_TRUE(queue->isCurrent());
        outputs.emplace_back(std::move(picture), byteCount);
      },
      worker);

  // Runs the worker and the owner until neither has anything left.
  void settle() {
    // The loop ends only when one pass finds both executors idle. A picture the worker posts to
    // the owner, or work the owner posts back to the worker, triggers another pass.
    while (worker->runUntilIdle() + queue->runUntilIdle() > 0) {
    }
  }
  void decodeAndSettle(const H264Frame& frame) {
    decoder->decode(frame);
    settle();
  }
};

struct FixtureCase {
  const char* file;
  int width;
  int height;
  size_t frames;
};

// Example: 160 x 120 x 4 = 76800 bytes per picture, so ten frames must give 768000 bytes of ffmpeg
// output.
TEST(H264FrameDecoderTest, FixtureStreamsMatchFfmpegPictures) {
  for (const FixtureCase& c : {FixtureCase{"testsrc_160x120_10f.h264", 160, 120, 10},
                               FixtureCase{"testsrc_176x100_bt709_6f.h264", 176, 100, 6},
                               FixtureCase{"testsrc_160x120_cavlc_4f.h264", 160, 120, 4}}) {
    SCOPED_TRACE(c.file);
    const Bytes stream = testing::readFixture(c.file);
    const auto accessUnits = testing::splitStreamIntoAccessUnits(stream);
    ASSERT_EQ(accessUnits.size(), c.frames);

    Harness harness;
    std::vector<uint64_t> arrivals;
    for (const auto& accessUnit : accessUnits) {
      // The clock is read before decode() and advanced by 7 ms before settle(). arrivalNs can
      // equal this value only if the stamp is taken at submission, not at delivery.
      arrivals.push_back(harness.queue->clock().uptimeNanos());
      harness.decoder->decode(frameOf(accessUnit));
      // Time moves on before the picture comes back: the stamp is the submission time.
      harness.queue->fakeClock().advance(std::chrono::milliseconds(7));
      harness.settle();
    }
    ASSERT_EQ(harness.outputs.size(), c.frames);

    const auto reference =
        testing::runProcess({kFfmpeg, "-v", "error", "-f", "h264", "-i",
                             std::string(VORLANE_H264_FIXTURE_DIR) + "/" + c.file, "-f", "rawvideo",
                             "-pix_fmt", "bgra", "-"});
    ASSERT_EQ(reference.exitCode, 0) << reference.standardError;
    // The width is cast to size_t first, so the multiplication is done in size_t rather than int.
    const size_t frameBytes = static_cast<size_t>(c.width) * c.height * 4;
    ASSERT_EQ(reference.standardOutput.size(), frameBytes * c.frames);

    for (size_t i = 0; i < c.frames; ++i) {
      SCOPED_TRACE(i);
      const auto& [picture, byteCount] = harness.outputs[i];
      ASSERT_EQ(picture->width(), c.width);
      ASSERT_EQ(picture->height(), c.height);
      // The byte count handed to the callback is the size of the submitted access unit.
      EXPECT_EQ(byteCount, accessUnits[i].size());
      EXPECT_EQ(picture->arrivalNs, arrivals[i]);
      // Frames submitted without a guard state yield pictures with a null guardState.
      EXPECT_EQ(picture->guardState, nullptr);
      const auto difference = testing::compareBgr(
          *picture,
          reinterpret_cast<const uint8_t*>(reference.standardOutput.data()) + frameBytes * i);
      // Rounding of the two converters differs (most for BT.709); a wrong matrix or range
      // gives a mean of 8 or more.
      EXPECT_LT(difference.mean, 2.0);
      EXPECT_LE(difference.max, 16);
      // In BGRA order, index 3 is the alpha byte of the first pixel.
      EXPECT_EQ(picture->row(c.height / 2)[3], 255) << "opaque alpha";
    }
  }
}

// Units 1 to 4 of this fixture are not key frames and arrive before any key frame.
TEST(H264FrameDecoderTest, DropsEverythingUntilTheFirstKeyFrameSilently) {
  ScopedLogCapture logs;
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  Harness harness;
  for (size_t i = 1; i < 5; ++i) {
    ASSERT_FALSE(frameOf(accessUnits[i]).isKeyFrame);
    harness.decoder->decode(frameOf(accessUnits[i]));
  }
  // Checked before settle(): the drop happens inside decode() itself, so no work is ever posted to
  // the worker.
  EXPECT_EQ(harness.worker->pendingCount(), 0u);
  harness.settle();
  EXPECT_TRUE(harness.outputs.empty());
  EXPECT_TRUE(logs->entries().empty());
  EXPECT_TRUE(harness.decoder->isWaitingForKeyFrame());
  EXPECT_FALSE(harness.decoder->hasSession());

  // A key frame found by its IDR slice even though the message flag is clear.
  H264Frame unflagged = frameOf(accessUnits[5]);
  // The flag is cleared to show the decoder recognises the key frame from its IDR slice alone.
  unflagged.isKeyFrame = false;
  harness.decodeAndSettle(unflagged);
  EXPECT_FALSE(harness.decoder->isWaitingForKeyFrame());
  EXPECT_EQ(harness.outputs.size(), 1u);
  for (size_t i = 6; i < accessUnits.size(); ++i) {
    harness.decodeAndSettle(frameOf(accessUnits[i]));
  }
  // Units 5 to 9 each give one picture, five in all.
  EXPECT_EQ(harness.outputs.size(), 5u);
  // A single start message over the whole test shows that leaving the waiting state did not start
  // a second session.
  EXPECT_EQ(logs->count("H.264 decoder started"), 1u);
}

// The two fixtures share a sequence parameter set but differ in their picture parameter set.
TEST(H264FrameDecoderTest, RestartsOnlyWhenKeyFramesBringNewParameterSets) {
  ScopedLogCapture logs;
  const auto cabac =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  const auto cavlc =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_cavlc_4f.h264"));
  // Same sequence parameter set, different picture parameter set.
  ASSERT_EQ(nalsOfTypes(cabac[0], {kH264NalSps}), nalsOfTypes(cavlc[0], {kH264NalSps}));
  ASSERT_NE(nalsOfTypes(cabac[0], {kH264NalPps}), nalsOfTypes(cavlc[0], {kH264NalPps}));

  Harness harness;
  harness.decodeAndSettle(frameOf(cabac[0]));
  // If the generation is unchanged after the rest of the stream, the session was never rebuilt.
  const uint64_t generation = harness.decoder->generation();
  // The second IDR of the stream repeats the same parameter sets: the session is kept.
  for (size_t i = 1; i < cabac.size(); ++i) {
    harness.decodeAndSettle(frameOf(cabac[i]));
  }
  EXPECT_EQ(harness.outputs.size(), cabac.size());
  EXPECT_EQ(harness.decoder->generation(), generation);
  EXPECT_EQ(logs->count("H.264 decoder started"), 1u);

  // A frame that is not a key frame cannot switch parameter sets: dropped, session kept.
  Bytes pWithNewPps = nalsOfTypes(cavlc[0], {kH264NalPps});
  // Builds a non-key frame from the new picture parameter set followed by a P slice from the first
  // stream.
  const Bytes cabacP = nalsOfTypes(cabac[1], {kH264NalSlice});
  pWithNewPps.insert(pWithNewPps.end(), cabacP.begin(), cabacP.end());
  harness.decodeAndSettle(H264Frame{false, pWithNewPps, std::nullopt});
  // The output count is unchanged, so that frame produced no picture.
  EXPECT_EQ(harness.outputs.size(), cabac.size());

  // A key frame with the new picture parameter set restarts the session.
  for (const auto& accessUnit : cavlc) {
    harness.decodeAndSettle(frameOf(accessUnit));
  }
  EXPECT_EQ(harness.outputs.size(), cabac.size() + cavlc.size());
  // The generation grows on a restart, so a larger value shows a new session was started.
  EXPECT_GT(harness.decoder->generation(), generation);
  EXPECT_EQ(logs->count("H.264 decoder started"), 2u);
  const Bytes newPps = nalsOfTypes(cavlc[0], {kH264NalPps});
  // nalsOfTypes puts a 4-byte start code in front, so skipping 4 bytes gives the bare NAL unit,
  // which is the form pps() returns.
  EXPECT_EQ(harness.decoder->pps(), Bytes(newPps.begin() + 4, newPps.end()));
  for (const auto& entry : logs->entries()) {
    if (entry.message == "H.264 decoder started") {
      EXPECT_EQ(entry.level, LogLevel::info);
      EXPECT_EQ(entry.category, LogCategory::proxy);
      // The metadata carries the picture size as decimal strings.
      EXPECT_EQ(entry.metadata, (LogMetadata{{"width", "160"}, {"height", "120"}}));
    }
  }
}

// A key frame carrying only SPS and PPS opens a session but gives no picture.
TEST(H264FrameDecoderTest, ParameterSetsAloneStartTheSessionWithoutOutput) {
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  Harness harness;
  harness.decodeAndSettle(
      H264Frame{true, nalsOfTypes(accessUnits[0], {kH264NalSps, kH264NalPps}), std::nullopt});
  EXPECT_TRUE(harness.decoder->hasSession());
  EXPECT_FALSE(harness.decoder->isWaitingForKeyFrame());
  EXPECT_TRUE(harness.outputs.empty());

  // After an outside reset, a key frame without parameter sets restarts from the stored ones.
  harness.decoder->reset();
  EXPECT_FALSE(harness.decoder->hasSession());
  harness.decodeAndSettle(frameOf(accessUnits[1]));  // not a key frame, no session
  EXPECT_TRUE(harness.outputs.empty());
  harness.decodeAndSettle(
      H264Frame{true, nalsOfTypes(accessUnits[0], {kH264NalSei, kH264NalIdrSlice}), std::nullopt});
  EXPECT_EQ(harness.outputs.size(), 1u);
}

// Three ways a result can become stale: a reset after the worker has decoded, a reset before the
// worker runs, and release of the decoder.
TEST(H264FrameDecoderTest, ResultsOfAResetSessionAreDropped) {
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  Harness harness;

  // Decoded on the worker, reset before the picture reaches the owner's queue.
  harness.decoder->decode(frameOf(accessUnits[0]));
  // runUntilIdle returns the number of tasks it ran: one decode job, which posted one delivery to
  // the owner queue.
  EXPECT_EQ(harness.worker->runUntilIdle(), 1u);
  EXPECT_EQ(harness.queue->pendingCount(), 1u);
  harness.decoder->reset();
  // The delivery posted before the reset still runs, but it reaches no callback.
  harness.queue->runUntilIdle();
  EXPECT_TRUE(harness.outputs.empty());

  // Reset before the worker got to it: the worker skips the stale work altogether.
  harness.decoder->waitForKeyFrame();
  harness.decoder->decode(frameOf(accessUnits[0]));
  harness.decoder->reset();
  // The worker still runs its task, but nothing is posted to the owner queue.
  harness.worker->runUntilIdle();
  EXPECT_EQ(harness.queue->pendingCount(), 0u);
  EXPECT_TRUE(harness.outputs.empty());

  // A dropped decoder delivers nothing either.
  harness.decoder->waitForKeyFrame();
  harness.decoder->decode(frameOf(accessUnits[0]));
  harness.worker->runUntilIdle();
  // This is shared_ptr::reset, which releases the decoder object; it is not the decoder's own
  // reset().
  harness.decoder.reset();
  harness.queue->runUntilIdle();
  EXPECT_TRUE(harness.outputs.empty());
}

// The guard state parsed from a server message rides along on the picture. When the buffer is
// reused, that state must not stay behind on it.
TEST(H264FrameDecoderTest, StampsGuardStateAndClearsItOnRecycledBuffers) {
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  // The guard JSON is well under 65536 bytes, so the optional holds a message.
  const Bytes message = *makeH264ServerFrameMessage(
      true, accessUnits[0], std::string(R"({"hold":true,"trust":{"upper":0.4,"lower":0.95}})"));
  const auto parsed = H264Frame::parse(message);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->guardState.has_value());

  Harness harness;
  harness.decodeAndSettle(*parsed);
  ASSERT_EQ(harness.outputs.size(), 1u);
  ASSERT_NE(harness.outputs[0].first->guardState, nullptr);
  EXPECT_EQ(*harness.outputs[0].first->guardState, *parsed->guardState);
  const PixelBuffer* recycled = harness.outputs[0].first.get();
  harness.outputs.clear();  // back to the pool

  harness.decodeAndSettle(frameOf(accessUnits[1]));
  ASSERT_EQ(harness.outputs.size(), 1u);
  // The same address shows the pooled buffer was reused.
  EXPECT_EQ(harness.outputs[0].first.get(), recycled);
  EXPECT_EQ(harness.outputs[0].first->guardState, nullptr);
}

// Every failure resets the session, puts the decoder back to waiting for a key frame and counts
// the failure. Only some failures are logged.
TEST(H264FrameDecoderTest, FailuresResetWaitForAKeyFrameAndAreLoggedThinned) {
  ScopedLogCapture logs;
  QuietCodecLog quiet;
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  const Bytes parameterSets = nalsOfTypes(accessUnits[0], {kH264NalSps, kH264NalPps});
  // An IDR slice whose header cannot be parsed.
  Bytes broken = parameterSets;
  // 0x65 is an IDR slice header, since its low five bits are 5. The bytes after it are junk that
  // cannot be parsed as a slice header.
  broken.insert(broken.end(), {0, 0, 0, 1, 0x65, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});

  Harness harness;
  for (uint64_t failure = 1; failure <= 200; ++failure) {
    harness.decodeAndSettle(H264Frame{true, broken, std::nullopt});
    // ASSERT stops the loop at the first mismatch instead of reporting it up to 200 times.
    ASSERT_EQ(harness.decoder->errorCount(), failure);
    ASSERT_TRUE(harness.decoder->isWaitingForKeyFrame());
    ASSERT_FALSE(harness.decoder->hasSession());
  }
  std::vector<std::string> counts;
  for (const auto& entry : logs->entries()) {
    if (entry.message == "H.264 decoder refused a frame") {
      EXPECT_EQ(entry.level, LogLevel::warning);
      EXPECT_EQ(entry.category, LogCategory::proxy);
      EXPECT_FALSE(entry.userVisible);
      EXPECT_EQ(entry.metadata.count("status"), 1u);
      counts.push_back(entry.metadata.at("count"));
    }
  }
  // Of 200 failures, only counts 1, 2, 3, 100 and 200 produce a log entry.
  EXPECT_THAT(counts, ::testing::ElementsAre("1", "2", "3", "100", "200"));

  // Not a key frame while waiting: dropped; the next key frame recovers.
  harness.decodeAndSettle(frameOf(accessUnits[1]));
  EXPECT_TRUE(harness.outputs.empty());
  // A normal key frame recovers, but errorCount stays at 200: the counter is cumulative and a
  // success does not clear it.
  harness.decodeAndSettle(frameOf(accessUnits[0]));
  EXPECT_EQ(harness.outputs.size(), 1u);
  EXPECT_EQ(harness.decoder->errorCount(), 200u);
}

// A picture that decodes but cannot be converted to BGRA goes down the same path as a decode
// failure: it is counted, it forces a wait for the next key frame and it logs a failure.
TEST(H264FrameDecoderTest, PicturesItCannotConvertCountAsFailedDecodes) {
  ScopedLogCapture logs;
  // 10-bit pictures decode but have no 8-bit BGRA conversion here.
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_64x48_10bit_2f.h264"));
  Harness harness;
  harness.decodeAndSettle(frameOf(accessUnits[0]));
  EXPECT_TRUE(harness.outputs.empty());
  EXPECT_EQ(harness.decoder->errorCount(), 1u);
  EXPECT_TRUE(harness.decoder->isWaitingForKeyFrame());
  EXPECT_EQ(logs->count("H.264 frame failed to decode"), 1u);
}

TEST(H264FrameDecoderTest, UnusableParameterSetsAreLoggedAndDropTheFrame) {
  ScopedLogCapture logs;
  const auto accessUnits =
      testing::splitStreamIntoAccessUnits(testing::readFixture("testsrc_160x120_10f.h264"));
  Harness harness;
  // A well-formed baseline sequence parameter set announcing 16384 x 16 pixels.
  auto baselineSps = [](uint64_t widthInMbsMinus1) {
    testing::BitWriter sps;
    // Standard H.264 SPS fields: profile_idc 66, constraint flags 0, level_idc 30, SPS id 0,
    // log2_max_frame_num_minus4 0, pic_order_cnt_type 0, log2_max_pic_order_cnt_lsb_minus4 2,
    // max_num_ref_frames 1, and gaps_in_frame_num_allowed 0.
    sps.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(0).ue(2).ue(1).u(1, 0);
    // These fields are pic_width_in_mbs_minus1, pic_height_in_map_units_minus1 0, frame_mbs_only
    // 1, direct_8x8_inference 1, and no cropping or VUI. The width is (value + 1) x 16 and the
    // height is 1 x 16.
    sps.ue(widthInMbsMinus1).ue(0).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    return sps.nal();
  };
  // Checks the builder itself: (9 + 1) x 16 = 160. With 1023 the width becomes 1024 x 16 = 16384.
  ASSERT_EQ(readH264Sps(baselineSps(9)).value().width, 160);  // the same with a sane width
  const Bytes spsNal = baselineSps(1023);
  Bytes huge(annexBStartCode.begin(), annexBStartCode.end());
  huge.insert(huge.end(), spsNal.begin(), spsNal.end());
  const Bytes rest = nalsOfTypes(accessUnits[0], {kH264NalPps, kH264NalIdrSlice});
  huge.insert(huge.end(), rest.begin(), rest.end());
  // The oversized SPS comes with the fixture's real PPS and IDR slice, so it is the size alone
  // that makes the parameter sets unusable.
  harness.decodeAndSettle(H264Frame{true, huge, std::nullopt});
  EXPECT_TRUE(harness.outputs.empty());
  EXPECT_FALSE(harness.decoder->hasSession());
  EXPECT_TRUE(harness.decoder->isWaitingForKeyFrame());
  EXPECT_EQ(logs->count("H.264 parameter sets were not usable"), 1u);

  // An IDR with neither stored nor carried parameter sets.
  harness.decodeAndSettle(
      H264Frame{true, nalsOfTypes(accessUnits[0], {kH264NalIdrSlice}), std::nullopt});
  EXPECT_EQ(logs->count("H.264 parameter sets were not usable"), 2u);
  EXPECT_TRUE(harness.outputs.empty());
}

// Round trip through the app's encoder. The decoder is created without a worker argument, so it
// decodes on its own worker thread, and only the owner queue is run by the test.
TEST(H264FrameDecoderTest, DecodesOurOwnEncoderOnItsOwnWorkerThread) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  std::vector<H264EncodedFrame> encoded;
  auto encoder = H264FrameEncoder::create(kWidth, kHeight, 2000,
                                          [&](const H264EncodedFrame& f) { encoded.push_back(f); });
  ASSERT_NE(encoder, nullptr);
  std::vector<std::shared_ptr<PixelBuffer>> sources;
  for (int i = 0; i < 12; ++i) {
    sources.push_back(testing::makeMovingPicture(kWidth, kHeight, i));
    ASSERT_TRUE(encoder->encode(*sources.back(), std::nullopt));
  }
  // invalidate() comes before decoding; every encoded frame is already in encoded by then.
  encoder->invalidate();

  auto queue = std::make_shared<ManualExecutor>();
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  auto decoder = H264FrameDecoder::create(
      queue, [&](std::shared_ptr<PixelBuffer> p, size_t) { pictures.push_back(std::move(p)); });
  for (const auto& frame : encoded) {
    // As the session would receive it: through the message.
    const auto parsed = H264Frame::parse(makeH264FrameMessage(frame.isKeyFrame, *frame.accessUnit));
    ASSERT_TRUE(parsed.has_value());
    decoder->decode(*parsed);
  }
  // Pictures come from the decoder's own thread, so the test runs the owner queue until all 12
  // have been delivered.
  ASSERT_TRUE(queue->runUntil([&] { return pictures.size() == sources.size(); }));
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(i);
    // Two lossy steps, encoding and decoding, allow a larger mean difference here than the
    // fixtures get.
    EXPECT_LT(testing::compareBgr(*pictures[i], *sources[i]).mean, 4.0);
  }
}

}  // namespace
}  // namespace vorlane
