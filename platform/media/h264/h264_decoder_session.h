#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

// What one decode() call came to. `status` is the library's error code (negative) when the
// access unit was refused or failed, 0 otherwise.
struct H264DecodeResult {
  enum class Kind {
    decoded,  // the access unit was taken; `pictures` holds 0 or more pictures
    refused,  // the decoder did not take the access unit
    failed,   // the access unit was taken but decoding it failed
  };
  Kind kind = Kind::decoded;
  int status = 0;
};

// A libavcodec H.264 decoder session for one pair of parameter sets: low delay, slice threads,
// pictures converted to BGRA into pooled PixelBuffers (no frame-sized allocation per picture on
// steady state). Not thread-safe: one thread at a time, though not necessarily the one that
// opened it.
class H264DecoderSession {
 public:
  // The pixel count above which pictures are refused, whatever the stream claims (8K UHD).
  static constexpr int64_t kMaxPixels = int64_t{8192} * 4320;

  // Opens a decoder for the stream described by these parameter sets (NAL units without start
  // codes). Fails with the library's error code.
  static Result<std::unique_ptr<H264DecoderSession>, int> open(std::span<const uint8_t> sps,
                                                               std::span<const uint8_t> pps);
  ~H264DecoderSession();
  H264DecoderSession(const H264DecoderSession&) = delete;
  H264DecoderSession& operator=(const H264DecoderSession&) = delete;

  // Decodes one access unit in Annex B form (slices and SEI; the parameter sets are the
  // session's). Pictures that come out are appended to a cleared `pictures`.
  H264DecodeResult decode(std::span<const uint8_t> accessUnit,
                          std::vector<std::shared_ptr<PixelBuffer>>& pictures);

 private:
  struct Impl;
  explicit H264DecoderSession(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane
