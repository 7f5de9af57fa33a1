#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/media/h264/h264_encoder_session.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

class SharedBytesPool;

// One encoded camera frame: an Annex B access unit (4-byte start codes; SPS and PPS in front of
// a key frame only) with its key-frame flag and the presentation time of its picture.
struct H264EncodedFrame {
  SharedBytes accessUnit;
  bool isKeyFrame = false;
  std::optional<uint64_t> presentationNs;
};

// Turns scaled camera frames into H.264 access units for the Proxy upload: real time, no frame
// reordering, average bit rate from the upload rate, a key frame at least every 20 seconds
// (600 frames) and whenever asked.
//
// encode(), invalidate() and creation run on the owner's queue (the capture queue). The output
// closure runs on that same thread, inside encode() or invalidate(), once per encoded frame; the
// access unit is immutable and shared, so the owner hands it on to its consumer's queue without
// copying. requestKeyFrame() may be called from any thread.
class H264FrameEncoder {
 public:
  using Output = std::function<void(const H264EncodedFrame& frame)>;

  // Nothing when no encoder session can be made for these values (odd or out-of-range size, a
  // bit rate that is not positive); the owner tries again with a later frame.
  static std::unique_ptr<H264FrameEncoder> create(int width, int height, int bitrateKbps,
                                                  Output output);
  // Invalidates, completing pending frames.
  ~H264FrameEncoder();
  H264FrameEncoder(const H264FrameEncoder&) = delete;
  H264FrameEncoder& operator=(const H264FrameEncoder&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int bitrateKbps() const { return bitrateKbps_; }

  // Submits one picture of the encoder's size; the first picture, and the first after a request,
  // is coded as an IDR key frame. True when the picture was accepted (its access unit has then
  // been delivered, unless the output could not be formed, in which case the next picture is
  // forced to be a key frame). False without a session (after invalidate()) or when the picture
  // was refused; the owner then invalidates and drops this encoder.
  bool encode(const PixelBuffer& picture, std::optional<uint64_t> presentationNs);

  // The next picture submitted is coded as a key frame.
  void requestKeyFrame();

  // Delivers every pending frame, then ends the session: later encode() calls return false and no
  // output arrives any more.
  void invalidate();

  bool isValid() const { return session_ != nullptr; }

 private:
  H264FrameEncoder(int width, int height, int bitrateKbps, Output output,
                   std::unique_ptr<H264EncoderSession> session);
  bool takeKeyFrameRequest();
  void deliver(H264EncodeStatus status);

  static constexpr size_t kPresentationSlots = 64;

  const int width_;
  const int height_;
  const int bitrateKbps_;
  Output output_;
  std::unique_ptr<H264EncoderSession> session_;
  std::shared_ptr<SharedBytesPool> bytesPool_;
  H264EncodedAccessUnit scratch_;
  int64_t nextPts_ = 0;
  std::optional<uint64_t> presentationBySlot_[kPresentationSlots];

  std::mutex lock_;
  bool wantsKeyFrame_ = true;  // guarded by lock_
};

}  // namespace vorlane
