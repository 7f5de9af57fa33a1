#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/bytes.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {

// How a live-streaming H.264 encoder is set up.
struct H264EncoderSettings {
  int width = 0;   // even, at least 16
  int height = 0;  // even, at least 16
  int bitrateKbps = 0;
  int frameRate = 30;
  // A key frame at least every this many frames (20 s at 30 fps).
  int maxKeyFrameInterval = 600;
};

// One access unit in Annex B form: a 4-byte start code before every NAL unit, the sequence and
// picture parameter sets in front of every key frame and nowhere else.
struct H264EncodedAccessUnit {
  Bytes data;
  bool isKeyFrame = false;
  // The pts given with the picture this access unit encodes.
  int64_t pts = 0;
};

enum class H264EncodeStatus {
  encoded,        // `out` holds an access unit
  pending,        // the encoder held the picture back; nothing to output yet
  unconvertible,  // the encoder's output could not be turned into Annex B; nothing output
  failed,         // the picture was refused (wrong size, encoder error)
};

// A real-time x264 session: low-latency tuning, no B-frames (no reordering, so every picture
// comes out of its own encode() call), average bit rate control, Constrained Baseline output (what
// the fastest preset codes), a forced IDR on request, and in-band parameter sets before every key
// frame. BGRA input is converted to I420 (BT.601, limited range). Not thread-safe: one thread at a
// time.
class H264EncoderSession {
 public:
  // Nothing when the settings are unusable or x264 refuses them.
  static std::unique_ptr<H264EncoderSession> create(const H264EncoderSettings& settings);
  ~H264EncoderSession();
  H264EncoderSession(const H264EncoderSession&) = delete;
  H264EncoderSession& operator=(const H264EncoderSession&) = delete;

  const H264EncoderSettings& settings() const { return settings_; }

  // Encodes one picture of exactly the session's size. `out` is reused: its capacity is kept, so
  // steady-state encoding allocates nothing here.
  H264EncodeStatus encode(const PixelBuffer& picture, int64_t pts, bool forceKeyFrame,
                          H264EncodedAccessUnit& out);

  // Pictures held back inside the encoder (0 with the live-streaming setup).
  int delayedFrames() const;
  // Takes the next held-back picture out: `encoded`, or `pending` when none is left.
  H264EncodeStatus flush(H264EncodedAccessUnit& out);

 private:
  struct Impl;
  H264EncoderSession(const H264EncoderSettings& settings, std::unique_ptr<Impl> impl);
  H264EncodeStatus collect(int nalCount, void* nals, int byteCount, const void* picture,
                           H264EncodedAccessUnit& out);

  H264EncoderSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// Turns NAL units that each follow a 4-byte big-endian length into Annex B (00 00 00 01 before
// each unit), appended to a cleared `out`. Fails on a length of 0, one that runs past the end, or
// no unit at all; 1 to 3 trailing bytes too few for a length are ignored.
bool annexBFromLengthPrefixed(std::span<const uint8_t> lengthPrefixed, Bytes& out);

}  // namespace vorlane
