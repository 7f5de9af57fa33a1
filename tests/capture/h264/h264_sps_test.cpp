/*
 * Checks readH264Sps against encoder-made fixtures and against sequence parameter sets built bit
 * by bit with writeSps, which follows the syntax order the parser must follow. Each crafted case
 * changes a few SpsFields away from a 160 x 128 baseline and states the expected cropped size. The
 * refusal, truncation and emulation-prevention tests feed malformed, cut or escaped NAL units and
 * expect either no result or the right size.
 */
#include "app/capture/h264/h264_sps.h"

#include <gtest/gtest.h>

#include "app/capture/h264/h264_frame_message.h"
#include "tests/capture/h264/h264_test_support.h"

namespace vorlane {
namespace {

// The defaults give 10 x 8 macroblocks with frame_mbs_only set, so a default SPS reads as 160 x
// 128 with no cropping.
struct SpsFields {
  int profile = 66;
  int chromaFormat = 1;
  uint64_t widthMbsMinus1 = 9;
  uint64_t heightMapUnitsMinus1 = 7;
  bool frameMbsOnly = true;
  bool crop = false;
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  int pocType = 0;
  uint64_t refFrames = 1;
  bool scalingMatrix = false;
  uint64_t spsId = 0;
  int64_t offsetForNonRefPic = -3;
};

// Writes the fields in sequence parameter set syntax order. The chroma, bit depth and scaling
// fields appear only for profile 100. Callers wrap the result with nal() to add a header byte and
// emulation prevention.
testing::BitWriter writeSps(const SpsFields& f) {
  testing::BitWriter w;
  // profile_idc, all constraint flags zero, level_idc 30, then seq_parameter_set_id as ue(v).
  w.u(8, static_cast<uint64_t>(f.profile)).u(8, 0).u(8, 30).ue(f.spsId);
  if (f.profile == 100) {
    w.ue(static_cast<uint64_t>(f.chromaFormat));
    // separate_colour_plane_flag exists only for chroma_format_idc 3.
    if (f.chromaFormat == 3) {
      w.u(1, 0);
    }
    // Both bit depths minus 8 are 0 and qpprime_y_zero_transform_bypass_flag is 0, followed by
    // seq_scaling_matrix_present_flag.
    w.ue(0).ue(0).u(1, 0).u(1, f.scalingMatrix ? 1 : 0);
    if (f.scalingMatrix) {
      // First list present with deltas that wrap around, the other seven absent.
      w.u(1, 1);
      w.se(-8);  // next scale 0: the rest of the list repeats the last scale
      // 4:4:4 carries twelve scaling list flags and the other formats eight; every list after the
      // first is written as absent.
      for (int i = 1; i < (f.chromaFormat == 3 ? 12 : 8); ++i) {
        w.u(1, 0);
      }
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(static_cast<uint64_t>(f.pocType));
  if (f.pocType == 0) {
    // log2_max_pic_order_cnt_lsb_minus4.
    w.ue(2);
  } else if (f.pocType == 1) {
    // delta_pic_order_always_zero_flag, offset_for_non_ref_pic, offset_for_top_to_bottom_field,
    // then a cycle of 2 with its two offsets. Any other type writes nothing more here.
    w.u(1, 0).se(f.offsetForNonRefPic).se(5).ue(2).se(1).se(-1);
  }
  // max_num_ref_frames, then gaps_in_frame_num_value_allowed_flag.
  w.ue(f.refFrames).u(1, 0);
  w.ue(f.widthMbsMinus1).ue(f.heightMapUnitsMinus1).u(1, f.frameMbsOnly ? 1 : 0);
  if (!f.frameMbsOnly) {
    // mb_adaptive_frame_field_flag, present only when field coding is allowed.
    w.u(1, 0);
  }
  w.u(1, 1);  // direct_8x8_inference_flag
  w.u(1, f.crop ? 1 : 0);
  if (f.crop) {
    w.ue(f.cropLeft).ue(f.cropRight).ue(f.cropTop).ue(f.cropBottom);
  }
  w.u(1, 0);  // vui_parameters_present_flag
  return w;
}

// Returns the first SPS NAL unit of an Annex B stream, header byte included. If there is none it
// returns an empty buffer, which readH264Sps refuses, so the caller's ASSERT fails.
Bytes firstSpsOf(const Bytes& stream) {
  for (const auto& unit : splitAnnexB(stream)) {
    if (unit.type() == kH264NalSps) {
      return Bytes(unit.bytes.begin(), unit.bytes.end());
    }
  }
  return {};
}

TEST(H264SpsTest, ReadsTheSizeOfStreamsMadeByFfmpeg) {
  struct Case {
    const char* fixture;
    int width;
    int height;
  };
  // 100 lines is not a multiple of 16, so reading the second fixture right depends on its cropping
  // fields.
  for (const Case& c : {Case{"testsrc_160x120_10f.h264", 160, 120},
                        Case{"testsrc_176x100_bt709_6f.h264", 176, 100}}) {
    SCOPED_TRACE(c.fixture);
    const auto info = readH264Sps(firstSpsOf(testing::readFixture(c.fixture)));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->profileIdc, 100);
    EXPECT_EQ(info->chromaFormatIdc, 1);
    EXPECT_EQ(info->bitDepthLuma, 8);
  }
}

TEST(H264SpsTest, ReadsCraftedParameterSets) {
  struct Case {
    const char* name;
    SpsFields fields;
    int width;
    int height;
  };
  SpsFields baseline;
  SpsFields cropped1080;
  // 120 x 68 macroblocks give 1920 x 1088, and cropping 4 units of 2 lines off the bottom leaves
  // 1080.
  cropped1080.profile = 100;
  cropped1080.widthMbsMinus1 = 119;
  cropped1080.heightMapUnitsMinus1 = 67;
  cropped1080.crop = true;
  cropped1080.cropBottom = 4;  // 2-line units in 4:2:0
  SpsFields interlaced;
  // Four map units of 32 lines give 128 lines, and one 4-line unit cropped at the top leaves 124;
  // the width stays 160.
  interlaced.frameMbsOnly = false;
  interlaced.heightMapUnitsMinus1 = 3;  // 4 map units of 32 lines
  interlaced.crop = true;
  interlaced.cropTop = 1;  // 4-line units for fields
  SpsFields yuv444;
  yuv444.profile = 100;
  // In 4:4:4 the crop unit is one pixel, so 3 units off the left turn 160 into 157.
  yuv444.chromaFormat = 3;
  yuv444.crop = true;
  yuv444.cropLeft = 3;  // 1-pixel units in 4:4:4
  SpsFields pocType1;
  pocType1.pocType = 1;
  SpsFields scaling;
  // Goes through the scaling list parser, including a list cut short by a next scale of zero.
  scaling.profile = 100;
  scaling.scalingMatrix = true;
  for (const Case& c :
       {Case{"baseline 160x128", baseline, 160, 128},
        Case{"1080p with cropping", cropped1080, 1920, 1080}, Case{"fields", interlaced, 160, 124},
        Case{"4:4:4 cropping", yuv444, 157, 128},
        Case{"picture order count type 1", pocType1, 160, 128},
        Case{"scaling matrix", scaling, 160, 128}}) {
    SCOPED_TRACE(c.name);
    const auto info = readH264Sps(writeSps(c.fields).nal());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
  }
}

TEST(H264SpsTest, RefusesMalformedOrOversizedParameterSets) {
  struct Case {
    const char* name;
    Bytes nal;
  };
  SpsFields tooWide;
  tooWide.widthMbsMinus1 = 512;  // 8208 pixels
  SpsFields tooManyMacroblocks;
  tooManyMacroblocks.widthMbsMinus1 = 511;
  tooManyMacroblocks.heightMapUnitsMinus1 = 511;  // 8192 x 8192
  SpsFields cropAll;
  cropAll.crop = true;
  // With 4:2:0 each horizontal crop unit is 2 pixels, so 40 + 40 units remove all 160 columns and
  // leave a width of 0.
  cropAll.cropLeft = 40;
  cropAll.cropRight = 40;
  SpsFields hugeCrop;
  hugeCrop.crop = true;
  // A top crop count at the top of the 32-bit range.
  hugeCrop.cropTop = 0xFFFFFFFFull;
  SpsFields tooManyRefs;
  tooManyRefs.refFrames = 17;
  SpsFields badPoc;
  // Type 3 is outside 0 to 2, and writeSps writes no further picture order count fields for it.
  badPoc.pocType = 3;

  testing::BitWriter longPrefix;
  // Profile, constraint byte and level, then a seq_parameter_set_id whose prefix holds 40 zero
  // bits before its marker 1.
  longPrefix.u(8, 66).u(8, 0).u(8, 30).zeros(40).u(1, 1).u(8, 0);

  Bytes oversized = writeSps(SpsFields{}).nal();
  // Pads a valid SPS with filler to one byte past kMaxH264SpsSize, so its length is the only thing
  // that can make it fail.
  oversized.resize(kMaxH264SpsSize + 1, 0x55);

  const std::vector<Case> cases = {
      {"empty", {}},
      {"header only", {0x67}},
      {"a picture parameter set", writeSps(SpsFields{}).nal(0x68)},
      {"forbidden bit set", writeSps(SpsFields{}).nal(0xE7)},
      {"wider than the cap", writeSps(tooWide).nal()},
      {"more macroblocks than any level", writeSps(tooManyMacroblocks).nal()},
      {"cropped to nothing", writeSps(cropAll).nal()},
      {"cropping beyond 32 bits of sense", writeSps(hugeCrop).nal()},
      {"too many reference frames", writeSps(tooManyRefs).nal()},
      {"unknown picture order count type", writeSps(badPoc).nal()},
      {"Exp-Golomb prefix longer than 31 zeros", longPrefix.nal()},
      {"longer than the cap", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readH264Sps(c.nal).has_value());
  }
}

TEST(H264SpsTest, EveryTruncationIsRefusedOrReadWithinBounds) {
  // Exactly sized copies, so any read past the end shows under ASan.
  SpsFields fields;
  fields.profile = 100;
  fields.crop = true;
  fields.cropBottom = 4;
  fields.scalingMatrix = true;
  // Profile 100 with a scaling list and a bottom crop of 8 lines; read whole it gives 160 x 120.
  const Bytes full = writeSps(fields).nal();
  ASSERT_TRUE(readH264Sps(full).has_value());
  // Every prefix, from 0 bytes up to one byte short of the full unit.
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const auto info = readH264Sps(cut);
    if (info) {
      // Only the trailing VUI flag and stop bit may be missing from a readable prefix.
      EXPECT_EQ(info->width, 160);
      EXPECT_EQ(info->height, 120);
    }
  }
}

TEST(H264SpsTest, RemovesEmulationPreventionBytes) {
  // A large offset_for_non_ref_pic puts a long run of zero bits into the payload; shifting it by
  // the length of the id in front makes some of these need an emulation-prevention byte.
  bool sawEmulationPrevention = false;
  for (uint64_t spsId = 0; spsId < 16; ++spsId) {
    SCOPED_TRACE(spsId);
    SpsFields fields;
    fields.pocType = 1;
    fields.spsId = spsId;
    // se(-2^22) is written as ue(2^23): 23 zero prefix bits, then a 1, 22 zeros and a 1.
    fields.offsetForNonRefPic = -(int64_t{1} << 22);
    const Bytes nal = writeSps(fields).nal();
    // Looks for 00 00 03, which nal() inserts before any byte from 0 to 3 that follows two zero
    // bytes.
    for (size_t i = 2; i < nal.size(); ++i) {
      if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3) {
        sawEmulationPrevention = true;
      }
    }
    const auto info = readH264Sps(nal);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, 160);
    EXPECT_EQ(info->height, 128);
  }
  // At least one of the sixteen id values must have forced an escape, or the test would say
  // nothing about removing them.
  EXPECT_TRUE(sawEmulationPrevention);
}

}  // namespace
}  // namespace vorlane
