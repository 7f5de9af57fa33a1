#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorlane {

// What the decoder needs to know of a sequence parameter set before it trusts it.
struct H264SpsInfo {
  int profileIdc = 0;
  int levelIdc = 0;
  int chromaFormatIdc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitDepthLuma = 8;
  // The displayed size: macroblocks minus the cropping window.
  int width = 0;
  int height = 0;
  bool operator==(const H264SpsInfo&) const = default;
};

// Parameter sets longer than this are refused unread.
inline constexpr size_t kMaxH264SpsSize = 4096;
// Pictures wider or taller than this are refused (H.264 level 6.2 tops out at 8192 wide).
inline constexpr int kMaxH264PictureDimension = 8192;
// Macroblocks per picture at H.264 level 6.2.
inline constexpr int kMaxH264MacroblocksPerPicture = 139264;

// Reads a sequence parameter set NAL unit (its header byte first, emulation-prevention bytes
// still in) far enough to learn the picture size. Every read is bounded by the data; each
// Exp-Golomb code is limited to 32 bits and each field to its legal range. Nothing when the unit
// is not an SPS, is cut short, holds an illegal value, or describes a picture beyond the caps.
std::optional<H264SpsInfo> readH264Sps(std::span<const uint8_t> nalUnit);

}  // namespace vorlane
