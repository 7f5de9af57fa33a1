/*
 * Parses just enough of an H.264 sequence parameter set to learn its profile, level, chroma
 * format, luma bit depth and cropped picture size. readH264Sps checks the NAL header, copies the
 * payload into a fixed stack buffer while dropping emulation-prevention bytes, then walks the SPS
 * fields in bitstream order with BitReader. The reader latches a failure flag instead of throwing,
 * so a short read makes every later value 0; readBounded and the final failed() check turn that
 * flag, or any out-of-range field, into an empty result. Fields the caller does not need are read
 * only to move the position forward.
 */
#include "app/capture/h264/h264_sps.h"

#include <array>

namespace vorlane {

namespace {

// Reads bits most significant first from a byte string without emulation-prevention bytes. Once a
// read runs past the end, the reader is marked failed and every later read returns 0.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bitCount_(size * 8) {}

  bool failed() const { return failed_; }

  // Builds the value from `count` single-bit reads, first bit highest; after a failure the
  // remaining reads add zero bits, so callers must check failed() rather than the value.
  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      value = (value << 1) | bit();
    }
    return value;
  }

  uint32_t bit() {
    if (failed_ || position_ >= bitCount_) {
      failed_ = true;
      return 0;
    }
    // Bit 0 of the stream is the most significant bit of byte 0, so position 9 reads bit 6 of byte
    // 1.
    const uint32_t value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return value;
  }

  // ue(v). Codes with more than 31 leading zeros do not fit 32 bits and fail.
  uint32_t unsignedGolomb() {
    // Counts the zero prefix, then reads as many bits again; for "00111" the prefix is 2, the
    // suffix 3, and the value (1 << 2) - 1 + 3 = 6.
    int leadingZeros = 0;
    while (bit() == 0) {
      if (failed_ || ++leadingZeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    // Computed in 64 bits because 31 leading zeros give 2^31 - 1 plus up to 2^31 - 1, which still
    // fits the uint32_t result.
    const uint64_t value = (uint64_t{1} << leadingZeros) - 1 + bits(leadingZeros);
    return static_cast<uint32_t>(value);
  }

  // se(v).
  int64_t signedGolomb() {
    const uint32_t code = unsignedGolomb();
    // Odd codes map to positive and even codes to negative values: code 3 gives +2, code 4 gives
    // -2, code 0 gives 0.
    const int64_t magnitude = (int64_t{code} + 1) / 2;
    return (code & 1u) ? magnitude : -magnitude;
  }

 private:
  const uint8_t* data_;
  size_t bitCount_;
  size_t position_ = 0;
  bool failed_ = false;
};

// Reads ue(v) and checks it against an inclusive maximum.
bool readBounded(BitReader& reader, uint32_t max, uint32_t& value) {
  value = reader.unsignedGolomb();
  return !reader.failed() && value <= max;
}

// Reads one scaling list only to move past it; once a delta makes nextScale 0 the rest of the list
// carries no more deltas, and a delta outside -128..127 rejects the SPS.
bool skipScalingList(BitReader& reader, int size) {
  int64_t lastScale = 8;
  int64_t nextScale = 8;
  for (int j = 0; j < size; ++j) {
    if (nextScale != 0) {
      const int64_t delta = reader.signedGolomb();
      if (reader.failed() || delta < -128 || delta > 127) {
        return false;
      }
      nextScale = (lastScale + delta + 256) % 256;
    }
    lastScale = nextScale == 0 ? lastScale : nextScale;
  }
  return true;
}

// The profile_idc values whose SPS carries chroma_format_idc, bit depths and scaling matrices; for
// the others these fields are absent and the defaults in H264SpsInfo (4:2:0, 8 bits) stand.
bool isHighProfile(int profileIdc) {
  switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<H264SpsInfo> readH264Sps(std::span<const uint8_t> nal) {
  // Bit 7 of the header is the forbidden zero bit and the low five bits the unit type; the size
  // cap also guarantees the payload fits the stack buffer below.
  if (nal.size() < 2 || nal.size() > kMaxH264SpsSize || (nal[0] & 0x1F) != 7 ||
      (nal[0] & 0x80) != 0) {
    return std::nullopt;
  }
  // The payload without emulation-prevention bytes (00 00 03 → 00 00).
  std::array<uint8_t, kMaxH264SpsSize> rbsp;
  size_t rbspSize = 0;
  int zeros = 0;
  for (size_t i = 1; i < nal.size(); ++i) {
    const uint8_t byte = nal[i];
    // After two zero bytes a 0x03 is an inserted byte and is dropped; the zero count restarts so
    // 00 00 03 00 00 03 loses both 03 bytes.
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    rbsp[rbspSize++] = byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }

  BitReader reader(rbsp.data(), rbspSize);
  H264SpsInfo info;
  info.profileIdc = static_cast<int>(reader.bits(8));
  reader.bits(8);  // constraint flags and reserved bits
  info.levelIdc = static_cast<int>(reader.bits(8));
  uint32_t value = 0;
  if (!readBounded(reader, 31, value)) {  // seq_parameter_set_id
    return std::nullopt;
  }

  bool separateColourPlanes = false;
  if (isHighProfile(info.profileIdc)) {
    if (!readBounded(reader, 3, value)) {
      return std::nullopt;
    }
    info.chromaFormatIdc = static_cast<int>(value);
    if (info.chromaFormatIdc == 3) {
      separateColourPlanes = reader.bit() != 0;
    }
    if (!readBounded(reader, 6, value)) {  // bit_depth_luma_minus8
      return std::nullopt;
    }
    info.bitDepthLuma = static_cast<int>(value) + 8;
    if (!readBounded(reader, 6, value)) {  // bit_depth_chroma_minus8
      return std::nullopt;
    }
    reader.bit();        // qpprime_y_zero_transform_bypass_flag
    if (reader.bit()) {  // seq_scaling_matrix_present_flag
      // 4:4:4 streams carry twelve lists, the others eight; the first six are 4x4 lists of 16
      // entries, the rest 8x8 lists of 64.
      const int lists = info.chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (reader.bit() && !skipScalingList(reader, i < 6 ? 16 : 64)) {
          return std::nullopt;
        }
      }
    }
  }

  if (!readBounded(reader, 12, value)) {  // log2_max_frame_num_minus4
    return std::nullopt;
  }
  uint32_t pocType = 0;
  if (!readBounded(reader, 2, pocType)) {
    return std::nullopt;
  }
  if (pocType == 0) {
    if (!readBounded(reader, 12, value)) {  // log2_max_pic_order_cnt_lsb_minus4
      return std::nullopt;
    }
  } else if (pocType == 1) {
    reader.bit();           // delta_pic_order_always_zero_flag
    reader.signedGolomb();  // offset_for_non_ref_pic
    reader.signedGolomb();  // offset_for_top_to_bottom_field
    uint32_t cycle = 0;
    if (!readBounded(reader, 255, cycle)) {
      return std::nullopt;
    }
    // The loop stops as soon as the reader fails, so a cut-short unit never spins through all 255
    // cycles.
    for (uint32_t i = 0; i < cycle && !reader.failed(); ++i) {
      reader.signedGolomb();
    }
  }
  if (!readBounded(reader, 16, value)) {  // max_num_ref_frames
    return std::nullopt;
  }
  reader.bit();  // gaps_in_frame_num_value_allowed_flag

  constexpr uint32_t kMaxMacroblocksAcross = kMaxH264PictureDimension / 16;
  uint32_t widthInMbsMinus1 = 0;
  uint32_t heightInMapUnitsMinus1 = 0;
  if (!readBounded(reader, kMaxMacroblocksAcross - 1, widthInMbsMinus1) ||
      !readBounded(reader, kMaxMacroblocksAcross - 1, heightInMapUnitsMinus1)) {
    return std::nullopt;
  }
  const bool frameMbsOnly = reader.bit() != 0;
  if (!frameMbsOnly) {
    reader.bit();  // mb_adaptive_frame_field_flag
  }
  reader.bit();  // direct_8x8_inference_flag

  const int64_t widthMbs = int64_t{widthInMbsMinus1} + 1;
  // Without frame_mbs_only the height is counted in field pairs, so map units are doubled; 68 map
  // units give 68 or 136 macroblock rows.
  const int64_t heightMbs = (int64_t{heightInMapUnitsMinus1} + 1) * (frameMbsOnly ? 1 : 2);
  int64_t width = widthMbs * 16;
  int64_t height = heightMbs * 16;
  // The macroblock cap is checked separately because 512 by 512 macroblocks would pass both
  // dimension checks yet exceed it.
  if (width > kMaxH264PictureDimension || height > kMaxH264PictureDimension ||
      widthMbs * heightMbs > kMaxH264MacroblocksPerPicture) {
    return std::nullopt;
  }

  if (reader.bit()) {  // frame_cropping_flag
    const bool chromaSubsampled = info.chromaFormatIdc != 0 && !separateColourPlanes;
    // Crop offsets count chroma samples, so they are scaled to luma: with 4:2:0 progressive video
    // a bottom offset of 4 removes 8 rows, turning 1088 into 1080.
    const int64_t cropUnitX = chromaSubsampled && info.chromaFormatIdc != 3 ? 2 : 1;
    const int64_t subHeight = chromaSubsampled && info.chromaFormatIdc == 1 ? 2 : 1;
    const int64_t cropUnitY = subHeight * (frameMbsOnly ? 1 : 2);
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t top = 0;
    uint32_t bottom = 0;
    const uint32_t maxCrop = kMaxH264PictureDimension;
    if (!readBounded(reader, maxCrop, left) || !readBounded(reader, maxCrop, right) ||
        !readBounded(reader, maxCrop, top) || !readBounded(reader, maxCrop, bottom)) {
      return std::nullopt;
    }
    width -= cropUnitX * (int64_t{left} + right);
    height -= cropUnitY * (int64_t{top} + bottom);
  }
  // Cropping larger than the coded picture leaves a zero or negative size and is rejected here, as
  // is any read that ran past the end.
  if (reader.failed() || width <= 0 || height <= 0) {
    return std::nullopt;
  }
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  return info;
}

}  // namespace vorlane
