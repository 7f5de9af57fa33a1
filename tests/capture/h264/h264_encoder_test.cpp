/*
 * Tests the H.264 frame encoder by feeding it synthetic moving pictures and collecting every frame
 * it emits through Collected's callback. The tests check each access unit's layout (4-byte start
 * codes, SPS and PPS leading key frames only), key frames placed at the start, on request and
 * every 600 frames, bit rate, behaviour after invalidate(), refusal of unusable sizes and
 * pictures, and that held payloads stay intact while released ones are reused. The collected
 * stream is also written to a file that ffmpeg decodes and ffprobe describes, and the decoded
 * pixels are compared with the sources. A separate table tests annexBFromLengthPrefixed.
 */
#include "app/capture/h264/h264_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "app/capture/h264/h264_frame_message.h"
#include "tests/capture/h264/h264_test_support.h"

namespace vorlane {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::TemporaryFolder;

const std::string kFfmpeg = "/usr/bin/ffmpeg";
const std::string kFfprobe = "/usr/bin/ffprobe";

// Collects frames in delivery order. output() captures this, so a Collected must outlive every
// call of the encoder's callback.
struct Collected {
  std::vector<H264EncodedFrame> frames;
  H264FrameEncoder::Output output() {
    return [this](const H264EncodedFrame& frame) { frames.push_back(frame); };
  }
  // Concatenates the access units in delivery order into one Annex B stream that ffmpeg can read
  // as raw H.264.
  Bytes stream() const {
    Bytes all;
    for (const auto& f : frames) {
      all.insert(all.end(), f.accessUnit->begin(), f.accessUnit->end());
    }
    return all;
  }
};

bool contains(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Rebuilding an access unit from its NAL units with 00 00 00 01 in front of each gives back the
// same bytes only when every start code was a 4-byte one and nothing else came between.
Bytes withFourByteStartCodes(const Bytes& accessUnit) {
  Bytes rebuilt;
  for (const auto& nal : splitAnnexB(accessUnit)) {
    rebuilt.insert(rebuilt.end(), annexBStartCode.begin(), annexBStartCode.end());
    rebuilt.insert(rebuilt.end(), nal.bytes.begin(), nal.bytes.end());
  }
  return rebuilt;
}

// Frames as ffprobe sees them: one key=value map per frame.
std::vector<std::map<std::string, std::string>> probeFrames(const std::string& path) {
  const ProcessResult probe =
      runProcess({kFfprobe, "-v", "error", "-f", "h264", "-show_entries",
                  "frame=key_frame,pict_type,width,height", "-of", "compact=p=0", path});
  // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning void.
  EXPECT_TRUE(probe.started);
  EXPECT_EQ(probe.exitCode, 0) << probe.standardError;
  std::vector<std::map<std::string, std::string>> frames;
  std::istringstream lines(probe.standardOutput);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      continue;
    }
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '|')) {
      const auto equals = part.find('=');
      if (equals != std::string::npos) {
        fields[part.substr(0, equals)] = part.substr(equals + 1);
      }
    }
    frames.push_back(fields);
  }
  return frames;
}

// 30 frames at 1500 kbps, with a key frame requested from another thread just before frame 12.
TEST(H264FrameEncoderTest, StreamDecodesWithFfmpegWithKeyFramesWhereAsked) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  constexpr int kFrames = 30;
  constexpr int kRequestedKeyFrame = 12;
  Collected collected;
  auto encoder = H264FrameEncoder::create(kWidth, kHeight, 1500, collected.output());
  ASSERT_NE(encoder, nullptr);

  std::vector<std::shared_ptr<PixelBuffer>> sources;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kRequestedKeyFrame) {
      // The request may come from any thread.
      std::thread([&] { encoder->requestKeyFrame(); }).join();
    }
    sources.push_back(testing::makeMovingPicture(kWidth, kHeight, i));
    // The timestamps step by 33,333,333 ns; for example, frame 12 is stamped 1,399,999,996 ns.
    ASSERT_TRUE(encoder->encode(*sources.back(), 1'000'000'000ull + i * 33'333'333ull));
  }
  encoder->invalidate();
  ASSERT_EQ(collected.frames.size(), static_cast<size_t>(kFrames));

  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const H264EncodedFrame& frame = collected.frames[static_cast<size_t>(i)];
    ASSERT_NE(frame.accessUnit, nullptr);
    EXPECT_EQ(frame.presentationNs, 1'000'000'000ull + i * 33'333'333ull);
    EXPECT_EQ(withFourByteStartCodes(*frame.accessUnit), *frame.accessUnit);
    const std::vector<int> types = testing::nalTypes(*frame.accessUnit);
    ASSERT_FALSE(types.empty());
    // The encoder's flag must match the presence of an IDR slice in every frame, whether key frame
    // or not.
    EXPECT_EQ(frame.isKeyFrame, contains(types, kH264NalIdrSlice));
    if (frame.isKeyFrame) {
      // Parameter sets lead, sequence before picture.
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], kH264NalSps);
      EXPECT_EQ(types[1], kH264NalPps);
    } else {
      EXPECT_FALSE(contains(types, kH264NalSps));
      EXPECT_FALSE(contains(types, kH264NalPps));
    }
  }
  const Bytes& first = *collected.frames[0].accessUnit;
  // A 4-byte start code, then 0x67, whose low five bits are 7, the SPS type.
  EXPECT_THAT(Bytes(first.begin(), first.begin() + 5), ::testing::ElementsAre(0, 0, 0, 1, 0x67));
  EXPECT_TRUE(collected.frames[0].isKeyFrame);
  EXPECT_FALSE(collected.frames[1].isKeyFrame);
  EXPECT_TRUE(collected.frames[kRequestedKeyFrame].isKeyFrame);
  EXPECT_FALSE(collected.frames[kRequestedKeyFrame + 1].isKeyFrame);

  TemporaryFolder folder;
  const std::string path = (folder.path() / "stream.h264").string();
  testing::writeFile(path, collected.stream());

  const ProcessResult decode =
      runProcess({kFfmpeg, "-v", "error", "-f", "h264", "-i", path, "-f", "null", "-"});
  ASSERT_TRUE(decode.started);
  EXPECT_EQ(decode.exitCode, 0);
  // The error text is cut to 2000 characters so a noisy failure stays readable; a clean decode
  // prints nothing at all.
  EXPECT_EQ(decode.standardError.substr(0, 2000), "");

  const auto probed = probeFrames(path);
  ASSERT_EQ(probed.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const auto& fields = probed[static_cast<size_t>(i)];
    EXPECT_EQ(fields.at("width"), "320");
    EXPECT_EQ(fields.at("height"), "240");
    EXPECT_EQ(fields.at("key_frame"),
              collected.frames[static_cast<size_t>(i)].isKeyFrame ? "1" : "0");
    // With no B frames, ffprobe reports frames in coding order, so probed[i] lines up with
    // collected.frames[i].
    EXPECT_NE(fields.at("pict_type"), "B");
  }
  EXPECT_EQ(probed[0].at("pict_type"), "I");
  EXPECT_EQ(probed[kRequestedKeyFrame].at("pict_type"), "I");

  // What ffmpeg shows is the picture that went in (BT.601, limited range, as signalled).
  const ProcessResult pixels = runProcess({kFfmpeg, "-v", "error", "-f", "h264", "-i", path, "-f",
                                           "rawvideo", "-pix_fmt", "bgra", "-"});
  ASSERT_EQ(pixels.exitCode, 0) << pixels.standardError;
  // 320 x 240 x 4 = 307200 bytes per BGRA picture.
  const size_t frameBytes = size_t{kWidth} * kHeight * 4;
  ASSERT_EQ(pixels.standardOutput.size(), frameBytes * kFrames);
  for (int i : {0, kRequestedKeyFrame, kFrames - 1}) {
    SCOPED_TRACE(i);
    const auto difference = testing::compareBgr(
        *sources[static_cast<size_t>(i)],
        reinterpret_cast<const uint8_t*>(pixels.standardOutput.data()) + frameBytes * i);
    EXPECT_LT(difference.mean, 4.0);
  }
}

// Over 601 frames with no key-frame request, only frames 0 and 600 may be key frames.
TEST(H264FrameEncoderTest, KeyFrameAtLeastEvery600Frames) {
  Collected collected;
  auto encoder = H264FrameEncoder::create(64, 64, 200, collected.output());
  ASSERT_NE(encoder, nullptr);
  const auto still = testing::makeMovingPicture(64, 64, 0);
  for (int i = 0; i <= 600; ++i) {
    ASSERT_TRUE(encoder->encode(*still, std::nullopt));
  }
  encoder->invalidate();
  ASSERT_EQ(collected.frames.size(), 601u);
  std::vector<size_t> keyFrames;
  for (size_t i = 0; i < collected.frames.size(); ++i) {
    if (collected.frames[i].isKeyFrame) {
      keyFrames.push_back(i);
    }
  }
  EXPECT_THAT(keyFrames, ::testing::ElementsAre(0u, 600u));
}

TEST(H264FrameEncoderTest, AverageBitRateFollowsTheConfiguredRate) {
  // 90 frames; frames 30 to 89 count as two seconds at 30 frames per second, hence the division by
  // 2.
  auto bytesPerSecond = [](int kbps) {
    Collected collected;
    auto encoder = H264FrameEncoder::create(320, 240, kbps, collected.output());
    EXPECT_NE(encoder, nullptr);
    for (int i = 0; i < 90; ++i) {
      encoder->encode(*testing::makeMovingPicture(320, 240, i * 5), std::nullopt);
    }
    encoder->invalidate();
    // Skip the first second, where the rate control settles.
    size_t total = 0;
    for (size_t i = 30; i < collected.frames.size(); ++i) {
      total += collected.frames[i].accessUnit->size();
    }
    return static_cast<double>(total) / 2.0;
  };
  const double low = bytesPerSecond(100);
  const double high = bytesPerSecond(800);
  // An 8-times-higher target must give at least 2.5 times the bytes.
  EXPECT_GT(high, low * 2.5);
  // 800 kbps is 100,000 bytes per second, so the measured rate must fall between 50,000 and
  // 150,000.
  EXPECT_GT(high, 800 * 1000 / 8 * 0.5);
  EXPECT_LT(high, 800 * 1000 / 8 * 1.5);
}

// After invalidate(), encode() returns false, and requestKeyFrame() and a second invalidate()
// deliver nothing more. Releasing the encoder adds no frames either.
TEST(H264FrameEncoderTest, InvalidateEndsTheSessionAndTheOutput) {
  Collected collected;
  auto encoder = H264FrameEncoder::create(160, 120, 300, collected.output());
  ASSERT_NE(encoder, nullptr);
  const auto picture = testing::makeMovingPicture(160, 120, 1);
  EXPECT_TRUE(encoder->encode(*picture, std::nullopt));
  EXPECT_TRUE(encoder->encode(*picture, std::nullopt));
  encoder->invalidate();
  EXPECT_FALSE(encoder->isValid());
  const size_t delivered = collected.frames.size();
  EXPECT_EQ(delivered, 2u);
  EXPECT_FALSE(encoder->encode(*picture, std::nullopt));
  encoder->requestKeyFrame();
  encoder->invalidate();
  EXPECT_FALSE(encoder->encode(*picture, std::nullopt));
  encoder.reset();
  EXPECT_EQ(collected.frames.size(), delivered);
}

TEST(H264FrameEncoderTest, RefusesUnusableSizesAndPictures) {
  Collected collected;
  // Odd widths and heights, a zero width, a zero bit rate and a width of 16384 are all refused at
  // creation.
  EXPECT_EQ(H264FrameEncoder::create(161, 120, 300, collected.output()), nullptr);
  EXPECT_EQ(H264FrameEncoder::create(160, 121, 300, collected.output()), nullptr);
  EXPECT_EQ(H264FrameEncoder::create(0, 120, 300, collected.output()), nullptr);
  EXPECT_EQ(H264FrameEncoder::create(160, 120, 0, collected.output()), nullptr);
  EXPECT_EQ(H264FrameEncoder::create(16384, 120, 300, collected.output()), nullptr);

  auto encoder = H264FrameEncoder::create(160, 120, 300, collected.output());
  ASSERT_NE(encoder, nullptr);
  // A picture whose size differs from the configured size is refused and produces no output.
  EXPECT_FALSE(encoder->encode(*testing::makeMovingPicture(320, 240, 0), std::nullopt));
  EXPECT_TRUE(collected.frames.empty());
  // The refused picture was never coded, so the first coded one is still a key frame.
  EXPECT_TRUE(encoder->encode(*testing::makeMovingPicture(160, 120, 0), std::nullopt));
  ASSERT_EQ(collected.frames.size(), 1u);
  EXPECT_TRUE(collected.frames[0].isKeyFrame);
}

// Each copy is taken right after its frame is emitted, so a later overwrite of a held payload
// would show as a mismatch.
TEST(H264FrameEncoderTest, AccessUnitsHandedOutStayIntactWhileHeld) {
  // The payloads are recycled once released; ones still held must never be overwritten.
  Collected collected;
  auto encoder = H264FrameEncoder::create(160, 120, 300, collected.output());
  ASSERT_NE(encoder, nullptr);
  std::vector<Bytes> copies;
  for (int i = 0; i < 20; ++i) {
    encoder->encode(*testing::makeMovingPicture(160, 120, i), std::nullopt);
    copies.push_back(*collected.frames.back().accessUnit);
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(*collected.frames[i].accessUnit, copies[i]) << i;
  }
  // Once released, later frames reuse the memory instead of allocating.
  const Bytes* firstStorage = collected.frames[0].accessUnit.get();
  collected.frames.clear();
  encoder->encode(*testing::makeMovingPicture(160, 120, 99), std::nullopt);
  ASSERT_EQ(collected.frames.size(), 1u);
  EXPECT_EQ(collected.frames[0].accessUnit.get(), firstStorage);
}

struct ConversionCase {
  const char* name;
  Bytes input;
  std::optional<Bytes> expected;
};

// Each 4-byte big-endian length prefix is replaced by 00 00 00 01. For example, length 2 takes 67
// 42 and length 1 takes 68. A zero length, a length past the end, empty input or input too short
// for any length fails.
TEST(AnnexBConversionTest, RewritesLengthPrefixesAsStartCodes) {
  const std::vector<ConversionCase> cases = {
      {"two units",
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68},
       Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}},
      {"trailing bytes too few for a length are ignored",
       {0, 0, 0, 1, 0x65, 0, 0, 0},
       Bytes{0, 0, 0, 1, 0x65}},
      {"a length of zero", {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0x41}, std::nullopt},
      {"a length past the end", {0, 0, 0, 1, 0x65, 0, 0, 0, 5, 0x41, 0x9A}, std::nullopt},
      {"a length of 4 GiB minus one", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"too short for any length", {0, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts non-empty, so each case shows it is replaced on success, not appended to, and
    // emptied on failure.
    Bytes out = {0xAA};
    const bool converted = annexBFromLengthPrefixed(c.input, out);
    EXPECT_EQ(converted, c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(out, *c.expected);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace vorlane
